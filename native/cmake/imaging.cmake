# The resampler's vector kernels: -O2 whatever the build type, because GCC 12's -O3 loop
# transformations (unroll-and-jam) make these loops markedly slower.
set_source_files_properties(${PROJECT_SOURCE_DIR}/native/src/imaging/resample_simd.cpp
  PROPERTIES COMPILE_OPTIONS "-O2")
