# File tools: ICU for Unicode-wide lower-casing and the White_Space set.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(kestrune_core PUBLIC PkgConfig::ICU)
