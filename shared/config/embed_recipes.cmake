# Writes a C++ source holding every recipes/*.json file as a raw string
# literal, so the program carries its recipes without any file lookup.
# Usage: cmake -DDIR=<recipes dir> -DOUT=<generated .cpp> -P embed_recipes.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/*.json)
list(SORT files)
set(entries "")
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} content)
  string(FIND "${content}" ")vynrecipe\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND entries "    {\"${name}\", R\"vynrecipe(${content})vynrecipe\"},\n")
endforeach()
set(source "// Generated from shared/config/recipes by embed_recipes.cmake. Do not edit.
#include \"shared/config/recipes.h\"

namespace vyn::config {

std::span<const EmbeddedFile> EmbeddedRecipeFiles() {
  static const EmbeddedFile files[] = {
${entries}  };
  return files;
}

}  // namespace vyn::config
")
# Rewrite only on change so the object is not rebuilt needlessly.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUT} "${source}")
