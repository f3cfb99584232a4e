// The profile functions on Linux: a reader with the Windows functions' rules
// (see platform.h). INI libraries read these files differently (comments,
// ':' as a separator, continuation lines, line-length limits, sections
// merged), so the reading is done here, on the whole file at once, as
// Windows does it; the file is loaded once (Profile) for all its keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/platform.h"

namespace wj::platform {

namespace {

// The Windows reader's blanks: the C locale's white space and ^Z (a DOS end
// of file).
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1a'; }

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Names and values end at a zero byte, as the C strings Windows keeps them in.
std::string_view up_to_zero(std::string_view text) { return text.substr(0, text.find('\0')); }

// A file that starts with a UTF-16 byte-order mark is read as its code
// units, each unit outside ASCII as '?' (the ANSI functions' text for a
// character the code page lacks); a UTF-8 mark is skipped. Decoded in place
// in `bytes` (`size` of them); returns where the text starts and its size.
void decode_text(char* bytes, std::size_t& offset, std::size_t& size) {
  const std::string_view text(bytes, size);
  offset = 0;
  if (text.starts_with("\xef\xbb\xbf")) {
    offset = 3;
    size -= 3;
  } else if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff")) {
    const bool little = text[0] == '\xff';
    const std::size_t units = (text.size() - 2) / 2;
    // In place: unit i (at 2 + 2i) is read before byte i is written.
    for (std::size_t i = 0; i < units; ++i) {
      const auto lo = static_cast<unsigned char>(bytes[2 + 2 * i + (little ? 0 : 1)]);
      const auto hi = static_cast<unsigned char>(bytes[2 + 2 * i + (little ? 1 : 0)]);
      const unsigned unit = lo | (hi << 8);
      bytes[i] = unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    size = units;
  }
}

struct KeyValue {
  bool found = false;      // a key of that name in the first section of that name
  bool has_value = false;  // the key's line has an '='
  std::string_view value;
};

// Calls `visit(name, has_value, value)` for each key line of the first
// section named `section` in `text`, as the Windows reader sees them; stops
// when `visit` returns true.
template <class Visit>
void scan_section(std::string_view text, std::string_view section, Visit visit) {
  // A line ends at a CR or an LF, whichever comes first.
  const auto next_line = [&](std::size_t& at) {
    const std::size_t end = text.find_first_of("\r\n", at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, stop - at);
    at = stop;
    return line;
  };

  // Keys before any section header belong to a section with an empty name.
  bool in_section = equal_ignoring_case(section, "");
  bool section_seen = in_section;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view line = trim(next_line(at));
    if (line.empty()) continue;
    if (line.front() == '[') {
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        if (in_section) return;  // only the first section of the name counts
        const std::string_view name = up_to_zero(trim(line.substr(1, close - 1)));
        in_section = !section_seen && equal_ignoring_case(name, section);
        section_seen = section_seen || in_section;
        continue;
      }
      // Without a ']' after it, the line is a key like any other.
    }
    if (!in_section) continue;
    const std::size_t equals = line.find('=');
    const std::string_view name =
        up_to_zero(trim(line.substr(0, equals == std::string_view::npos ? line.size() : equals)));
    if (equals == std::string_view::npos) {
      if (visit(name, false, std::string_view())) return;
    } else if (visit(name, true, up_to_zero(trim(line.substr(equals + 1))))) {
      return;
    }
  }
}

// The key as the Windows reader finds it in `text`.
KeyValue find_key(std::string_view text, std::string_view section, std::string_view key) {
  KeyValue found;
  scan_section(text, section, [&](std::string_view name, bool has_value, std::string_view value) {
    if (!equal_ignoring_case(name, key)) return false;
    found = {true, has_value, value};
    return true;
  });
  return found;
}

// Copies `text` into `buffer` (`size` > 0 bytes), without one pair of
// matching quotes around it; a text that does not fit is cut at `size` - 1
// bytes and keeps its closing quote. Returns the bytes copied.
std::size_t copy_text(std::string_view text, char* buffer, std::size_t size) {
  bool quoted = false;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    quoted = true;
    text.remove_prefix(1);
  }
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  // The closing quote goes when the buffer is at least as long as the text
  // after the opening quote, closing quote included.
  if (quoted && size >= text.size() && n > 0) --n;
  buffer[n] = '\0';
  return n;
}

// RtlCharToInteger in base 0 over a zero-terminated text.
std::int32_t leading_integer(const char* text) {
  while (*text != '\0' && static_cast<unsigned char>(*text) <= ' ') ++text;
  bool negative = false;
  if (*text == '+') {
    ++text;
  } else if (*text == '-') {
    negative = true;
    ++text;
  }
  std::uint32_t base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text += 2;
  }
  std::uint32_t value = 0;
  for (;; ++text) {
    const char c = *text;
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

// The buffer GetPrivateProfileIntA reads the value into.
constexpr std::size_t int_text_size = 256;

}  // namespace

Profile::Load Profile::load(const char* file, int& error, std::uint64_t& size) noexcept {
  *this = Profile{};
  error = 0;
  size = 0;
  if (file == nullptr) return Load::missing;
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? Load::missing : Load::failed;
  }
  const Load result = [&] {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      error = errno;
      return Load::failed;
    }
    if (!S_ISREG(info.st_mode)) return Load::not_regular;
    size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    if (size > max_profile_size) return Load::too_large;
    const auto length = static_cast<std::size_t>(size);
    // Exactly the file's bytes: nothing past them is ever read.
    bytes_.reset(new (std::nothrow) char[length]);
    if (bytes_ == nullptr) {
      error = ENOMEM;
      return Load::failed;
    }
    std::size_t got = 0;
    while (got < length) {  // a file that shrinks meanwhile is read as it ends
      const ssize_t n = ::read(fd, bytes_.get() + got, length - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return Load::failed;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    size_ = got;
    decode_text(bytes_.get(), offset_, size_);
    loaded_ = true;
    return Load::read;
  }();
  ::close(fd);
  if (result != Load::read) *this = Profile{};
  return result;
}

bool Profile::assign(const char* bytes, std::size_t size) noexcept {
  *this = Profile{};
  bytes_.reset(new (std::nothrow) char[size]);
  if (bytes_ == nullptr) return false;
  if (size != 0) std::memcpy(bytes_.get(), bytes, size);
  size_ = size;
  decode_text(bytes_.get(), offset_, size_);
  loaded_ = true;
  return true;
}

bool for_each_profile_line(const char* section, const Profile& profile, ProfileLineVisitor visit,
                           void* context) {
  if (!profile.loaded()) return true;
  scan_section(std::string_view(profile.data(), profile.size()),
               trim(section == nullptr ? "" : section),
               [&](std::string_view name, bool has_value, std::string_view value) {
                 visit(context, name, has_value, value);
                 return false;
               });
  return true;
}

std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const Profile& profile) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  std::string_view fallback = default_value == nullptr ? "" : default_value;
  // Trailing spaces of the default go, but never its first character.
  while (fallback.size() > 1 && fallback.back() == ' ') fallback.remove_suffix(1);

  KeyValue found;
  if (profile.loaded()) {
    found = find_key(std::string_view(profile.data(), profile.size()),
                     trim(section == nullptr ? "" : section), trim(key == nullptr ? "" : key));
  }
  return copy_text(found.has_value ? found.value : fallback, buffer, size);
}

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const Profile& profile) noexcept {
  char text[int_text_size];
  if (read_profile_string(section, key, "", text, sizeof text, profile) == 0) return default_value;
  return leading_integer(text);
}

std::size_t read_profile_string(const char* section, const char* key, const char* default_value,
                                char* buffer, std::size_t size, const char* file) noexcept {
  Profile profile;
  int error = 0;
  std::uint64_t file_size = 0;
  profile.load(file, error, file_size);
  return read_profile_string(section, key, default_value, buffer, size, profile);
}

std::int32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                              const char* file) noexcept {
  Profile profile;
  int error = 0;
  std::uint64_t file_size = 0;
  profile.load(file, error, file_size);
  return read_profile_int(section, key, default_value, profile);
}

}  // namespace wj::platform
