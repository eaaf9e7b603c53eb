// The manager that hands out one vector store per novel while semantic search is on.
#include "ai/vectorstore/manager.h"

#include <gtest/gtest.h>

#include "ai/vector_store_support.h"

namespace {

using namespace vs_test;

class VectorManagerTest : public IndexFixture {};

TEST_F(VectorManagerTest, StoresFollowTheSwitch) {
  ai::vectorstore::StoreOptions opts;
  opts.embedder_factory = FakeFactory(embed_);
  ai::vectorstore::Manager m(&fs(), opts);
  SetSemantic(false);
  auto off = m.GetVectorStore(novel_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "索引不存在");

  SetSemantic(true);
  auto a = m.GetVectorStore(novel_);
  auto b = m.GetVectorStore(novel_);
  auto other = m.GetVectorStore("");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), other->get());

  SetSemantic(false);
  EXPECT_FALSE(m.GetVectorStore(novel_));
  SetSemantic(true);
  EXPECT_EQ(m.GetVectorStore(novel_)->get(), a->get());  // made earlier, reused

  m.Stop();
  EXPECT_EQ(m.GetVectorStore(novel_).error().message, "索引不存在");
}

TEST_F(VectorManagerTest, AFailedOpenIsTriedAgain) {
  // The index folder cannot be made while a file stands in its place.
  ASSERT_TRUE(util::WriteFileAtomic(Path("vectorstore"), "x"));
  ai::vectorstore::Manager m(&fs());
  auto failed = m.GetVectorStore(novel_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("创建索引目录失败: ")) << failed.error().message;
  ASSERT_EQ(::unlink(Path("vectorstore").c_str()), 0);
  EXPECT_TRUE(m.GetVectorStore(novel_));
}

}  // namespace
