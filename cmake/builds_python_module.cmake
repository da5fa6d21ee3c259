# Writes kavix-builds-python-module in the build directory: ON when this
# configuration builds the extension module, OFF when it does not. The set-up
# scripts read this answer rather than the cache's KAVIX_BUILD_PYTHON, which
# CMake takes in more spellings and cache types than a script could list.
if(TARGET kavix_python)
  set(kavix_builds_python_module ON)
else()
  set(kavix_builds_python_module OFF)
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/kavix-builds-python-module" CONTENT "${kavix_builds_python_module}\n")
