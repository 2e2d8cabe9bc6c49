"""What the end-to-end tests share: free ports and a loopback-only environment."""
import os
import socket


def free_port(tcp_and_udp=False):
    """A port free on 127.0.0.1 (and for UDP on every address when asked:
    the sensor port must be free for both)."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not tcp_and_udp:
            return port
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue


def loopback_env(sensor_port, local_port, **extra):
    """The caller's environment with the sensor's ports set and every
    directory override removed (the tests pass --data-dir)."""
    env = dict(os.environ)
    env.update({
        "VYN_SENSOR_API_PORT": str(sensor_port),
        "VYN_LOCAL_API_PORT": str(local_port),
        # Never reached: loopback mode has no cloud link. Set anyway so a
        # regression cannot look a public name up.
        "VYN_CLOUD_HOST": "127.0.0.1:9",
        "VYN_MQTT_HOST": "127.0.0.1:9",
    })
    env.update(extra)
    for k in ("VYN_CONFIG_DIR", "VYN_DB_DIR", "VYN_DATA_DIR"):
        env.pop(k, None)
    return env
