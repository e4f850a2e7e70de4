/*
 * Checks that a generator's keys are its prefix followed by 1, 2, 3 in call order, that each
 * generator counts on its own, and that keys drawn from many threads at once are all different.
 */
#include "pkg/utils/unique/unique.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace unique {
namespace {

TEST(SingleGeneratorTest, KeysArePrefixAndCountFromOne) {
  auto gen = NewSingleGenerator("RTMPPUBSUB");
  EXPECT_EQ(gen->prefix, "RTMPPUBSUB");
  // The counter starts at 0, and the first key uses its new value, 1.
  EXPECT_EQ(gen->id.load(), 0u);
  EXPECT_EQ(gen->GenUniqueKey(), "RTMPPUBSUB1");
  EXPECT_EQ(gen->GenUniqueKey(), "RTMPPUBSUB2");
  EXPECT_EQ(gen->id.load(), 2u);

  // Each generator counts on its own.
  auto other = NewSingleGenerator("GROUP");
  EXPECT_EQ(other->GenUniqueKey(), "GROUP1");
  EXPECT_EQ(gen->GenUniqueKey(), "RTMPPUBSUB3");
}

TEST(SingleGeneratorTest, ConcurrentCallersNeverGetTheSameKey) {
  auto gen = NewSingleGenerator("CONN");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) keys[t].push_back(gen->GenUniqueKey());
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& k : keys) all.insert(k.begin(), k.end());
  // 8 threads times 2000 calls make 16000 keys; 16000 entries in the set means no key repeated.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // Together they used exactly the numbers 1..N.
  EXPECT_EQ(gen->id.load(), static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_TRUE(all.count("CONN1"));
  // The highest key is "CONN16000", for the 16000th call.
  EXPECT_TRUE(all.count("CONN" + std::to_string(kThreads * kPerThread)));
}

}  // namespace
}  // namespace unique
