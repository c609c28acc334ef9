#include <gtest/gtest.h>

#include "app/task/id_index.hpp"

using namespace kivo::task;

TEST(IdIndex, FindsOnlyTheExactDecimalTextOfAnId) {
  IdIndex index;
  auto image = std::make_shared<TaskImage>("12", "/p/a.png", 1);
  index.put(image);
  EXPECT_EQ(index.find("12"), image);
  for (const char* other : {"", "0", "012", "+12", "12 ", "1", "120", "99999999999999999999", "/p/a.png"})
    EXPECT_EQ(index.find(other), nullptr) << other;
  int seen = 0;
  index.forEach([&](const ImagePtr& i) {
    EXPECT_EQ(i, image);
    ++seen;
  });
  EXPECT_EQ(seen, 1);
  index.erase("12");
  EXPECT_EQ(index.find("12"), nullptr);
}
