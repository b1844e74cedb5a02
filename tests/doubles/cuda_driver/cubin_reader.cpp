// Reading a cubin image: an ELF-64 file, little-endian, with a symbol table
// naming its kernels and one .nv.info.<kernel> section per kernel describing
// the kernel's parameters. Every read is checked against the image's size.
#include "cubin_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

static_assert(std::endian::native == std::endian::little, "the reader takes fields as they lie");

// ELF-64 header: the fields read, by offset.
constexpr size_t kHeaderSize = 64;
constexpr size_t kClassAt = 4, kDataAt = 5;
constexpr size_t kProgramHeadersAt = 32, kSectionHeadersAt = 40;
constexpr size_t kProgramHeaderSizeAt = 54, kProgramHeaderCountAt = 56;
constexpr size_t kSectionHeaderSizeAt = 58, kSectionCountAt = 60, kSectionNamesAt = 62;
constexpr uint8_t kClass64 = 2, kLittleEndian = 1;

// Section header: 64 bytes.
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kSectionNameAt = 0, kSectionTypeAt = 4, kSectionOffsetAt = 24;
constexpr size_t kSectionSizeAt = 32, kSectionLinkAt = 40;
constexpr uint32_t kSymbolTableSection = 2, kNoBitsSection = 8;

// Symbol: 24 bytes.
constexpr size_t kSymbolSize = 24;
constexpr size_t kSymbolNameAt = 0, kSymbolInfoAt = 4, kSymbolOtherAt = 5, kSymbolSectionAt = 6;
constexpr uint8_t kFunctionType = 2, kGlobalBinding = 1;
// nvcc marks each kernel's symbol with this bit of st_other; a device function
// that keeps its own global symbol (a relocatable image) has it clear.
constexpr uint8_t kEntryFunctionBit = 0x10;

// A .nv.info section is a sequence of attributes, each starting with a format
// byte and an attribute byte. Seen in nvcc's images: format 3 carries a 16-bit
// value in the next two bytes; format 4 a 16-bit byte count and that many bytes.
constexpr uint8_t kValueFormat = 3, kSizedFormat = 4;
// The attribute that describes one kernel parameter, in 12 bytes: a 32-bit
// index (0), the parameter's 16-bit ordinal, its 16-bit byte offset in the
// parameter buffer, and a 32-bit word whose bits 18 to 31 hold its size.
constexpr uint8_t kParamAttribute = 0x17;
constexpr uint16_t kParamRecordSize = 12;
constexpr int kParamSizeShift = 18;

constexpr char kMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr char kInfoPrefix[] = ".nv.info.";

template <typename T>
T field(const uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

/// The image with its size: every accessor checks that what it reads lies inside.
struct Image {
  const uint8_t *bytes;
  uint64_t size;

  bool holds(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }
  uint16_t section_count() const { return field<uint16_t>(bytes + kSectionCountAt); }

  /// Section header `index`, or null when it lies outside.
  const uint8_t *section(uint32_t index) const {
    uint64_t table = field<uint64_t>(bytes + kSectionHeadersAt);
    if (index >= section_count()) return nullptr;
    uint64_t at = table + uint64_t{index} * kSectionHeaderSize;
    return holds(at, kSectionHeaderSize) ? bytes + at : nullptr;
  }

  /// A section's contents, or null (with `length` 0) when they lie outside.
  const uint8_t *contents(const uint8_t *header, uint64_t &length) const {
    uint64_t offset = field<uint64_t>(header + kSectionOffsetAt);
    length = field<uint64_t>(header + kSectionSizeAt);
    if (holds(offset, length)) return bytes + offset;
    length = 0;
    return nullptr;
  }

  /// The NUL-terminated text at `offset` of string table section `table`, or null.
  const char *text(uint32_t table, uint32_t offset) const {
    const uint8_t *header = section(table);
    uint64_t length;
    const uint8_t *strings = header ? contents(header, length) : nullptr;
    if (!strings || offset >= length) return nullptr;
    const void *end = std::memchr(strings + offset, '\0', length - offset);
    return end ? reinterpret_cast<const char *>(strings + offset) : nullptr;
  }

  const char *section_name(const uint8_t *header) const {
    return text(field<uint16_t>(bytes + kSectionNamesAt), field<uint32_t>(header + kSectionNameAt));
  }
};

bool names_entry_function(const Image &image, uint32_t strings, const uint8_t *symbol,
                          const char *name) {
  uint8_t info = symbol[kSymbolInfoAt];
  if ((info & 0xf) != kFunctionType || (info >> 4) != kGlobalBinding) return false;
  if (!(symbol[kSymbolOtherAt] & kEntryFunctionBit)) return false;
  if (field<uint16_t>(symbol + kSymbolSectionAt) == 0) return false;  // undefined here
  const char *own = image.text(strings, field<uint32_t>(symbol + kSymbolNameAt));
  return own && std::strcmp(own, name) == 0;
}

bool has_entry_function(const Image &image, const char *name) {
  for (uint32_t i = 0; i < image.section_count(); ++i) {
    const uint8_t *header = image.section(i);
    if (!header || field<uint32_t>(header + kSectionTypeAt) != kSymbolTableSection) continue;
    uint64_t length;
    const uint8_t *symbols = image.contents(header, length);
    uint32_t strings = field<uint32_t>(header + kSectionLinkAt);
    for (uint64_t at = 0; symbols && at + kSymbolSize <= length; at += kSymbolSize) {
      if (names_entry_function(image, strings, symbols + at, name)) return true;
    }
  }
  return false;
}

/// Fills `params` from the attributes of a .nv.info.<kernel> section; count -1
/// when an attribute of an unknown format leaves the rest unreadable.
void read_params(const uint8_t *info, uint64_t length, KernelParams &params) {
  params = KernelParams{};
  int32_t count = 0;
  uint64_t at = 0;
  while (at + 4 <= length) {
    uint8_t format = info[at], attribute = info[at + 1];
    uint16_t value = field<uint16_t>(info + at + 2);
    if (format == kValueFormat) {
      at += 4;
      continue;
    }
    if (format != kSizedFormat || at + 4 + value > length) {
      params.count = -1;
      return;
    }
    const uint8_t *data = info + at + 4;
    if (attribute == kParamAttribute && value == kParamRecordSize) {
      uint16_t ordinal = field<uint16_t>(data + 4);
      if (ordinal >= count) count = ordinal + 1;
      if (ordinal < kMaxKernelParams) {
        params.offset[ordinal] = field<uint16_t>(data + 6);
        params.size[ordinal] = field<uint32_t>(data + 8) >> kParamSizeShift;
      }
    }
    at += 4 + value;
  }
  params.count = count;
}

void find_params(const Image &image, const char *name, KernelParams &params) {
  params = KernelParams{};
  params.count = -1;
  size_t prefix = sizeof kInfoPrefix - 1;
  for (uint32_t i = 0; i < image.section_count(); ++i) {
    const uint8_t *header = image.section(i);
    const char *section = header ? image.section_name(header) : nullptr;
    if (!section || std::strncmp(section, kInfoPrefix, prefix) != 0 ||
        std::strcmp(section + prefix, name) != 0) {
      continue;
    }
    uint64_t length;
    const uint8_t *info = image.contents(header, length);
    if (info) read_params(info, length, params);
    return;
  }
}

/// The far end of `count` entries of `entry_size` bytes from `offset`.
uint64_t table_end(uint64_t offset, uint64_t count, uint64_t entry_size) {
  return count ? offset + count * entry_size : 0;
}

}  // namespace

bool read_memory(void *into, const void *from, size_t size) {
  // The kernel copies from the caller's memory into a pipe and reports an
  // unreadable address as a failed write instead of a fault.
  static int pipe_ends[2] = {-1, -1};
  if (pipe_ends[0] < 0 && pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto *out = static_cast<char *>(into);
  const auto *in = static_cast<const char *>(from);
  constexpr size_t kChunk = 4096;  // well within the pipe's capacity
  for (size_t done = 0; done < size;) {
    size_t chunk = size - done < kChunk ? size - done : kChunk;
    ssize_t written = write(pipe_ends[1], in + done, chunk);
    if (written <= 0) return false;
    if (read(pipe_ends[0], out + done, static_cast<size_t>(written)) != written) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

bool has_elf_magic(const void *image) {
  const auto *bytes = static_cast<const char *>(image);
  for (char expected : kMagic) {
    if (*bytes++ != expected) return false;
  }
  return true;
}

uint8_t *copy_elf_image(const void *image, uint64_t *size) {
  uint8_t header[kHeaderSize];
  if (!has_elf_magic(image) || !read_memory(header, image, sizeof header)) return nullptr;
  if (header[kClassAt] != kClass64 || header[kDataAt] != kLittleEndian ||
      field<uint16_t>(header + kSectionHeaderSizeAt) != kSectionHeaderSize) {
    return nullptr;
  }
  // The image ends where the last of its header tables and sections ends.
  uint64_t sections_at = field<uint64_t>(header + kSectionHeadersAt);
  uint16_t sections = field<uint16_t>(header + kSectionCountAt);
  uint64_t end = kHeaderSize;
  auto reach = [&end](uint64_t far) { end = far > end ? far : end; };
  reach(table_end(sections_at, sections, kSectionHeaderSize));
  reach(table_end(field<uint64_t>(header + kProgramHeadersAt),
                  field<uint16_t>(header + kProgramHeaderCountAt),
                  field<uint16_t>(header + kProgramHeaderSizeAt)));
  constexpr uint64_t kLargest = uint64_t{1} << 30;  // headers past this are not an image's
  if (end > kLargest) return nullptr;
  const auto *bytes = static_cast<const uint8_t *>(image);
  for (uint16_t i = 0; i < sections; ++i) {
    uint8_t section[kSectionHeaderSize];
    if (!read_memory(section, bytes + sections_at + uint64_t{i} * kSectionHeaderSize,
                     sizeof section)) {
      return nullptr;
    }
    if (field<uint32_t>(section + kSectionTypeAt) == kNoBitsSection) continue;
    uint64_t offset = field<uint64_t>(section + kSectionOffsetAt);
    uint64_t length = field<uint64_t>(section + kSectionSizeAt);
    if (offset > kLargest || length > kLargest) return nullptr;
    reach(offset + length);
  }
  if (end > kLargest) return nullptr;
  auto *copy = static_cast<uint8_t *>(std::malloc(end));
  if (!copy || !read_memory(copy, image, end)) {
    std::free(copy);
    return nullptr;
  }
  *size = end;
  return copy;
}

bool find_kernel(const uint8_t *elf, uint64_t size, const char *name, KernelParams *params) {
  Image image{elf, size};
  if (!name || !image.holds(0, kHeaderSize) || !has_entry_function(image, name)) return false;
  if (params) find_params(image, name, *params);
  return true;
}

}  // namespace standin
