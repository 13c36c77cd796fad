/*
 * Checks the mapping between bytes and WalRecordType in both directions over all 256 byte values,
 * so that a code too many fails as surely as one missing.
 */
#include "lirndb-core/wal_record_type.h"

#include <set>

#include <gtest/gtest.h>

namespace lirndb_core {
namespace {

TEST(WalRecordType, AcceptsExactlyTheListedBytes) {
  const std::set<int> accepted = {1, 2, 3, 16, 17, 18, 19, 20, 21, 32, 33, 48, 64, 80, 81, 96, 97};
  // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    auto t = wal_record_type_from_byte(static_cast<uint8_t>(b));
    if (accepted.count(b)) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(to_byte(*t), b);
    } else {
      EXPECT_FALSE(t.has_value());
    }
  }
  for (int b : {0, 4, 15, 22, 31, 34, 49, 65, 82, 98, 255}) {
    EXPECT_FALSE(wal_record_type_from_byte(static_cast<uint8_t>(b))) << b;
  }
}

TEST(WalRecordType, NamedCodes) {
  EXPECT_EQ(to_byte(WalRecordType::Data), 1);
  EXPECT_EQ(to_byte(WalRecordType::TxnBegin), 16);
  EXPECT_EQ(to_byte(WalRecordType::TxnCommit), 17);
  EXPECT_EQ(to_byte(WalRecordType::TxnAbort), 18);
  EXPECT_EQ(to_byte(WalRecordType::Checkpoint), 32);
}

}  // namespace
}  // namespace lirndb_core
