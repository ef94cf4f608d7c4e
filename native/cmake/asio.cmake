# Asio decides between aligned_alloc/free and operator new/delete from a libstdc++ macro that a
# translation unit sees only if a standard header came before the first Asio header. Units that
# disagree pair one allocator with the other's release (AddressSanitizer: alloc-dealloc
# mismatch on the worker pool). One fixed choice for every unit that links the core.
target_compile_definitions(kestrune_core PUBLIC ASIO_DISABLE_STD_ALIGNED_ALLOC)
