#include "lirndb-storage/src/ffi/export_frame.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lirndb-core/utf8.h"

namespace lirndb_storage::ffi {

namespace {
// What an empty returned buffer points at: never written, never freed.
uint8_t empty_buffer_placeholder;
}  // namespace

std::optional<std::string_view> read_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s, std::strlen(s));
  if (!lirndb_core::is_valid_utf8(v)) return std::nullopt;
  return v;
}

char* return_text(std::string_view text, size_t* out_len) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  if (out_len != nullptr) *out_len = text.size();
  return p;
}

void return_buffer(std::string_view bytes, uint8_t** out, size_t* out_len) {
  if (bytes.empty()) {
    *out = &empty_buffer_placeholder;
    *out_len = 0;
    return;
  }
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, bytes.data(), bytes.size());
  *out = p;
  *out_len = bytes.size();
}

}  // namespace lirndb_storage::ffi
