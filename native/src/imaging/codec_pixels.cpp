// Picture memory, the orientation transforms and the reduction to 8-bit RGB.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "imaging/codec_pipeline.h"

namespace kestrune::codec {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Rows of a quarter turn are gathered in batches so that each output row is written in runs.
constexpr std::uint32_t kBatchRows = 16;

std::size_t sample_bytes(SampleType type) {
  switch (type) {
    case SampleType::u8:
      return 1;
    case SampleType::u16:
      return 2;
    case SampleType::f32:
      return 4;
  }
  return 1;
}

// Mappings given back by pictures that went, kept for the next ones so that a program deriving
// photo after photo does not fault in (and zero) fresh pages for every one. One pool for the
// process, not one per worker thread: the commands land on any of the pool's threads, so
// per-thread pools would either miss or hold the pool's size times as much memory at rest.
class MappingPool {
 public:
  // Enough for the buffers of one standard-tier derivation (picture, planes, output, shrink).
  static constexpr std::size_t kMaxBytes = std::size_t{96} << 20;
  static constexpr std::size_t kMaxEntries = 6;

  struct Mapping {
    std::uint8_t* data = nullptr;
    std::size_t mapped = 0;
  };

  // The smallest kept mapping of at least `bytes` and at most twice that, taken out of the pool.
  Mapping take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->mapped >= bytes && it->mapped <= 2 * bytes &&
          (best == kept_.end() || it->mapped < best->mapped)) {
        best = it;
      }
    }
    if (best == kept_.end()) return {};
    const Mapping m = *best;
    kept_.erase(best);
    total_ -= m.mapped;
    return m;
  }

  // Keeps the mapping, dropping the smallest kept ones to stay within the limits.
  void give(Mapping m) {
    if (m.mapped > kMaxBytes) {
      ::munmap(m.data, m.mapped);
      return;
    }
    std::vector<Mapping> dropped;
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(m);
      total_ += m.mapped;
      while (total_ > kMaxBytes || kept_.size() > kMaxEntries) {
        auto smallest = std::min_element(
            kept_.begin(), kept_.end(),
            [](const Mapping& a, const Mapping& b) { return a.mapped < b.mapped; });
        dropped.push_back(*smallest);
        total_ -= smallest->mapped;
        kept_.erase(smallest);
      }
    }
    for (const Mapping& d : dropped) ::munmap(d.data, d.mapped);
  }

 private:
  std::mutex mutex_;
  std::vector<Mapping> kept_;
  std::size_t total_ = 0;
};

MappingPool& mapping_pool() {
  static auto* pool = new MappingPool();  // never destroyed: buffers may go after main returns
  return *pool;
}

}  // namespace

// Mapped straight from the system (not the allocator's heaps, which would keep the pages of a
// day of pictures) and aligned to 2 MB so that the kernel can back it with huge pages.
PixelBuffer::PixelBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (const auto kept = mapping_pool().take(rounded); kept.data != nullptr) {
    data_ = kept.data;
    size_ = bytes;
    mapped_ = kept.mapped;
    return;
  }
  const std::size_t mapped = rounded + kHugePage;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::uint8_t*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t lead = (kHugePage - address % kHugePage) % kHugePage;
  if (lead > 0) ::munmap(base, lead);
  const std::size_t tail = mapped - lead - rounded;
  if (tail > 0) ::munmap(base + lead + rounded, tail);
  data_ = base + lead;
  size_ = bytes;
  mapped_ = rounded;
#ifdef MADV_HUGEPAGE
  ::madvise(data_, mapped_, MADV_HUGEPAGE);
#endif
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) mapping_pool().give({data_, mapped_});
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PixelBuffer::~PixelBuffer() {
  if (data_ != nullptr) mapping_pool().give({data_, mapped_});
}

std::size_t Picture::pixel_bytes() const { return sample_bytes(type) * bands; }

Picture make_picture(std::uint32_t width, std::uint32_t height, SampleType type, std::uint8_t bands,
                     float full_scale) {
  Picture p;
  p.width = width;
  p.height = height;
  p.type = type;
  p.bands = bands;
  p.full_scale = full_scale;
  p.pixels = PixelBuffer(p.row_bytes() * height);
  return p;
}

OrientWriter::OrientWriter(Picture& dest, quality::Size stored, Orientation orientation)
    : dest_(dest),
      stored_(stored),
      orientation_(orientation >= 1 && orientation <= 8 ? orientation : 1),
      pixel_(dest.pixel_bytes()) {
  if (swaps_sides(orientation_)) batch_.resize(pixel_ * stored.width * kBatchRows);
}

void OrientWriter::put_row(const std::uint8_t* row) {
  if (next_row_ >= stored_.height) return;
  const std::uint32_t y = next_row_++;
  const std::size_t bytes = pixel_ * stored_.width;
  switch (orientation_) {
    case 1:
      if (row != dest_.row(y)) std::memcpy(dest_.row(y), row, bytes);
      return;
    case 4:
      std::memcpy(dest_.row(stored_.height - 1 - y), row, bytes);
      return;
    case 2:
    case 3: {
      std::uint8_t* out = dest_.row(orientation_ == 2 ? y : stored_.height - 1 - y);
      for (std::uint32_t x = 0; x < stored_.width; ++x) {
        std::memcpy(out + (stored_.width - 1 - x) * pixel_, row + x * pixel_, pixel_);
      }
      return;
    }
    default:
      if (batch_rows_ == 0) batch_first_ = y;
      std::memcpy(batch_.data() + batch_rows_ * bytes, row, bytes);
      if (++batch_rows_ == kBatchRows) flush_batch();
  }
}

std::uint8_t* OrientWriter::next_row_place() {
  return orientation_ == 1 && next_row_ < stored_.height ? dest_.row(next_row_) : nullptr;
}

// Stored pixel (x, y) goes to upright column y (5, 8) or height − 1 − y (6, 7), and to upright
// row x (5, 6) or width − 1 − x (7, 8).
void OrientWriter::flush_batch() {
  if (batch_rows_ == 0) return;
  const std::size_t bytes = pixel_ * stored_.width;
  const bool columns_reversed = orientation_ == 6 || orientation_ == 7;
  const bool rows_reversed = orientation_ == 7 || orientation_ == 8;
  for (std::uint32_t x = 0; x < stored_.width; ++x) {
    std::uint8_t* out = dest_.row(rows_reversed ? stored_.width - 1 - x : x);
    const std::uint8_t* in = batch_.data() + x * pixel_;
    for (std::uint32_t r = 0; r < batch_rows_; ++r) {
      const std::uint32_t y = batch_first_ + r;
      const std::uint32_t column = columns_reversed ? stored_.height - 1 - y : y;
      std::memcpy(out + column * pixel_, in + r * bytes, pixel_);
    }
  }
  batch_rows_ = 0;
}

void OrientWriter::finish() { flush_batch(); }

Picture orient(const Picture& picture, Orientation orientation) {
  const quality::Size stored{picture.width, picture.height};
  const bool swap = swaps_sides(orientation);
  Picture out =
      make_picture(swap ? picture.height : picture.width, swap ? picture.width : picture.height,
                   picture.type, picture.bands, picture.full_scale);
  OrientWriter writer(out, stored, orientation);
  for (std::uint32_t y = 0; y < picture.height; ++y) writer.put_row(picture.row(y));
  writer.finish();
  return out;
}

namespace {

template <typename T, typename Reduce>
void reduce_rows(const Picture& in, Picture& out, Reduce reduce) {
  const std::size_t bands = in.bands;
  const bool grey = bands < 3;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const auto* src = reinterpret_cast<const T*>(in.row(y));
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < in.width; ++x, src += bands, dst += 3) {
      if (grey) {
        dst[0] = dst[1] = dst[2] = reduce(src[0]);
      } else {
        dst[0] = reduce(src[0]);
        dst[1] = reduce(src[1]);
        dst[2] = reduce(src[2]);
      }
    }
  }
}

}  // namespace

Picture to_rgb8(Picture picture) {
  if (picture.is_rgb8()) return picture;
  Picture out = make_picture(picture.width, picture.height, SampleType::u8, 3);
  switch (picture.type) {
    case SampleType::u8:
      reduce_rows<std::uint8_t>(picture, out, [](std::uint8_t v) { return v; });
      break;
    case SampleType::u16:
      reduce_rows<std::uint16_t>(picture, out, [](std::uint16_t v) {
        return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) + 128) / 257);
      });
      break;
    case SampleType::f32: {
      const float factor = 255.0F / (picture.full_scale > 0.0F ? picture.full_scale : 255.0F);
      reduce_rows<float>(picture, out, [factor](float v) {
        const float s = v * factor;
        if (!(s > 0.0F)) return std::uint8_t{0};  // NaN too
        // s is positive here, so truncating s + 0.5 rounds to nearest as the vector path does.
        return s >= 255.0F
                   ? std::uint8_t{255}
                   : static_cast<std::uint8_t>(s + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
      });
      break;
    }
  }
  return out;
}

}  // namespace kestrune::codec
