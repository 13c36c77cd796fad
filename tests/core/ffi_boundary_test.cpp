// The owner of a call's several outputs. What it frees, and what it must
// not, is checked by the sanitizer run: a buffer it fails to free is a leak
// there, a placeholder or handed-over buffer it frees is a bad or double free.
#include "lirndb-core/ffi_boundary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using lirndb_core::ffi::empty_placeholder;
using lirndb_core::ffi::ReturnedOutputs;

TEST(ReturnedOutputs, HandedOverBuffersBelongToTheHost) {
  const std::vector<float> scores = {0.5f, 0.25f};
  char* text;
  size_t text_len = 0;
  float* array;
  uint8_t* bytes;
  size_t bytes_len = 0;
  {
    ReturnedOutputs out;
    text = out.text("id-7", &text_len);
    array = out.array<float>(scores);
    out.buffer(std::string_view("\x01\x00\x02", 3), &bytes, &bytes_len);
    out.hand_over();
  }
  EXPECT_STREQ(text, "id-7");
  EXPECT_EQ(text_len, 4u);
  EXPECT_EQ(std::memcmp(array, scores.data(), sizeof(float) * scores.size()), 0);
  ASSERT_EQ(bytes_len, 3u);
  EXPECT_EQ(std::memcmp(bytes, "\x01\x00\x02", 3), 0);
  std::free(text);
  std::free(array);
  std::free(bytes);
}

TEST(ReturnedOutputs, AnOwnerThatEndsWithoutHandOverFreesWhatItMade) {
  ReturnedOutputs out;
  EXPECT_NE(out.text("first", nullptr), nullptr);
  EXPECT_NE(out.array<uint64_t>(std::vector<uint64_t>{1, 2, 3}), nullptr);
  uint8_t* bytes;
  size_t len;
  out.buffer("payload", &bytes, &len);
  EXPECT_EQ(len, 7u);
}

TEST(ReturnedOutputs, EmptyArraysAndRefusedTextsOwnNothing) {
  ReturnedOutputs out;
  EXPECT_EQ(out.array<uint64_t>(std::vector<uint64_t>{}), &empty_placeholder<uint64_t>);
  uint8_t* bytes = nullptr;
  size_t len = 1;
  out.buffer("", &bytes, &len);
  EXPECT_EQ(bytes, &empty_placeholder<uint8_t>);
  EXPECT_EQ(len, 0u);
  size_t text_len = 9;
  EXPECT_EQ(out.text(std::string_view("a\0b", 3), &text_len), nullptr);
  EXPECT_EQ(text_len, 9u);
}

}  // namespace
