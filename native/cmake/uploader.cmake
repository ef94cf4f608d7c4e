# The service client lower-cases file names with ICU's default (root locale) case mapping.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(kestrune_core PUBLIC PkgConfig::ICU)
