# Asio picks its aligned allocator (std::aligned_alloc + free, or operator new + delete) from
# libstdc++ macros that are only defined once some standard header has been included. A file
# that includes Asio first (app/commands.h does) then allocates handlers one way and a file that
# includes it later frees them the other way: a mismatch AddressSanitizer aborts on. One choice
# for every file of the program ends it.
target_compile_definitions(kestrune_core PUBLIC ASIO_DISABLE_STD_ALIGNED_ALLOC)
