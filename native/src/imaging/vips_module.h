// The boundary to the libvips module: libvips and its hundred-odd libraries are loaded only when
// a source that is not JPEG first needs them (a plain C interface, so that nothing of C++ crosses
// it). Internal to the codec; the module is libkestrune_vips.so.
#pragma once

#include <cstddef>

extern "C" {

struct KestruneVipsImage;

struct KestruneVipsInfo {
  int width;
  int height;
  int bands;         // 1 to 4
  int sample;        // 0: 8-bit, 1: 16-bit, 2: float
  float full_scale;  // full intensity of float samples
  int orientation;   // 1 to 8
};

// Called with each row, top to bottom.
typedef void (*KestruneVipsRow)(void* context, const unsigned char* row);

struct KestruneVipsApi {
  // Reads the header from the open descriptor `fd`, or when it is -1 from the `size` bytes at
  // `bytes`, which must outlive the image (the first call starts libvips: one worker, no
  // operation cache). Truncated data fails the read of its rows. Null on failure, with one line
  // of libvips's description in `error`.
  KestruneVipsImage* (*open)(int fd, const void* bytes, std::size_t size, char* error,
                             std::size_t error_size);
  void (*info)(const KestruneVipsImage* image, KestruneVipsInfo* info);
  // Decodes every row once; 0 on success, else -1 with the description in `error`.
  int (*read_rows)(KestruneVipsImage* image, KestruneVipsRow row, void* context, char* error,
                   std::size_t error_size);
  // Frees the image and this thread's libvips buffers.
  void (*close)(KestruneVipsImage* image);
};

// The module's one exported symbol.
const KestruneVipsApi* kestrune_vips_api(void);
typedef const KestruneVipsApi* (*KestruneVipsEntry)(void);
}
