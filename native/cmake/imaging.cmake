# The resampler's vector kernels: -O2 whatever the build type, because GCC 12's -O3 loop
# transformations (unroll-and-jam) make these loops markedly slower.
set_source_files_properties(${PROJECT_SOURCE_DIR}/native/src/imaging/resample_simd.cpp
  PROPERTIES COMPILE_OPTIONS "-O2")

# libvips and its hundred-odd libraries cost a process more to load than a whole JPEG
# derivation, and almost every photo is a JPEG: they live in a module that the codec loads
# on the first source that needs them.
set(KESTRUNE_VIPS_MODULE_SOURCE ${PROJECT_SOURCE_DIR}/native/src/imaging/vips_module.cpp)
get_target_property(kestrune_core_sources kestrune_core SOURCES)
list(REMOVE_ITEM kestrune_core_sources ${KESTRUNE_VIPS_MODULE_SOURCE})
set_property(TARGET kestrune_core PROPERTY SOURCES ${kestrune_core_sources})

pkg_check_modules(VIPSCPP REQUIRED IMPORTED_TARGET vips-cpp)
add_library(kestrune_vips MODULE ${KESTRUNE_VIPS_MODULE_SOURCE})
target_include_directories(kestrune_vips PRIVATE ${PROJECT_SOURCE_DIR}/native/src)
target_link_libraries(kestrune_vips PRIVATE PkgConfig::VIPSCPP)
set_target_properties(kestrune_vips PROPERTIES PREFIX "lib" OUTPUT_NAME "kestrune_vips"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(kestrune_core kestrune_vips)
# Programs outside the build folder's top find the module where the build put it; a packaged
# program only where it is installed.
if(NOT KESTRUNE_PACKAGE)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/native/src/imaging/codec_vips.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS KESTRUNE_VIPS_MODULE="$<TARGET_FILE:kestrune_vips>")
endif()
target_link_libraries(kestrune_core PUBLIC ${CMAKE_DL_LIBS})
