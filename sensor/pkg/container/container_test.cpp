/*
 * Tests Container's refusal of duplicate names, per-Get construction, exact-type lookup and nested
 * resolution, using a Shape hierarchy so a factory's concrete type can differ from the interface
 * asked for.
 */
#include "sensor/pkg/container/container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vyn::container {
namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual std::string Name() const = 0;
};
struct Square : Shape {
  std::string Name() const override { return "square"; }
};
struct Circle : Shape {
  std::string Name() const override { return "circle"; }
};

TEST(Container, RegisterRefusesDuplicatesAndKeepsTheFirst) {
  auto c = New();
  // Register<Shape> stores the returned shared_ptr<Square> converted to shared_ptr<Shape>, the
  // exact type GetTyped<Shape> looks for.
  ASSERT_TRUE(c->Register<Shape>("s", [](Container&) { return std::make_shared<Square>(); }));
  auto dup = c->Register<Shape>("s", [](Container&) { return std::make_shared<Circle>(); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "factory already registered for s");
  // The refused Circle factory never replaced the first entry.
  EXPECT_EQ(c->GetTyped<Shape>("s")->Name(), "square");

  // Override replaces without a check.
  c->Override<Shape>("s", [](Container&) { return std::make_shared<Circle>(); });
  EXPECT_EQ(c->GetTyped<Shape>("s")->Name(), "circle");
}

TEST(Container, EveryGetBuildsAFreshInstance) {
  auto c = New();
  auto builds = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(c->Register<Shape>("s", [builds](Container&) {
    ++*builds;
    return std::make_shared<Square>();
  }));
  auto a = c->GetTyped<Shape>("s");
  auto b = c->GetTyped<Shape>("s");
  // Distinct pointers and two factory calls show Get never caches.
  EXPECT_NE(a, b);
  EXPECT_EQ(*builds, 2);
}

TEST(Container, UnknownNamesAndWrongTypesGiveNothing) {
  auto c = New();
  EXPECT_FALSE(c->IsAvailable("x"));
  EXPECT_FALSE(c->Get("x").has_value());
  EXPECT_EQ(c->GetTyped<Shape>("x"), nullptr);

  // An untyped factory producing something other than shared_ptr<Shape>.
  ASSERT_TRUE(c->Register("n", [](Container&) -> std::any { return 42; }));
  // This untyped factory stores shared_ptr<Square> itself, with no conversion to the interface.
  ASSERT_TRUE(c->Register("sq", [](Container&) -> std::any { return std::make_shared<Square>(); }));
  EXPECT_TRUE(c->IsAvailable("n"));
  EXPECT_EQ(std::any_cast<int>(c->Get("n")), 42);
  EXPECT_EQ(c->GetTyped<Shape>("n"), nullptr);
  // Only the exact pointer type matches; Register<Shape> is how a factory
  // of a concrete type serves the interface.
  EXPECT_EQ(c->GetTyped<Shape>("sq"), nullptr);
  // std::any_cast needs the exact stored type, so only Square matches here.
  EXPECT_NE(c->GetTyped<Square>("sq"), nullptr);
}

TEST(Container, FactoriesMayResolveOtherEntries) {
  auto c = New();
  ASSERT_TRUE(c->Register<Shape>("base", [](Container&) { return std::make_shared<Circle>(); }));
  // Runs without the registry lock held, so a nested Get does not deadlock.
  ASSERT_TRUE(c->Register<Shape>("alias", [](Container& self) { return self.GetTyped<Shape>("base"); }));
  // alias resolves base from inside its own factory call.
  EXPECT_EQ(c->GetTyped<Shape>("alias")->Name(), "circle");
  // Names come from a std::map, so they are sorted.
  EXPECT_EQ(c->Names(), (std::vector<std::string>{"alias", "base"}));
}

}  // namespace
}  // namespace vyn::container
