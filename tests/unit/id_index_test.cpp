/*
 * Checks an index that finds images by the text of their ID and walks them in numeric order.
 * Images go in with put and out with erase, while find and forEach read what is left. The index
 * hands back the same shared image that was put in, so results are compared by pointer.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/task/id_index.hpp"

using namespace kivo::task;

TEST(IdIndex, FindsOnlyTheExactDecimalTextOfAnId) {
  IdIndex index;
  auto image = std::make_shared<TaskImage>("12", "/p/a.png", 1);
  index.put(image);
  EXPECT_EQ(index.find("12"), image);
  // "012", "+12" and "12 " could all be read as the number 12, yet they must not match. The twenty
  // nines exceed what 64 bits can hold, so a lookup must not wrap round to some other ID.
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

// Removed images leave no trace that later walks or lookups pay for; the rest stay in ID order.
TEST(IdIndex, KeepsTheLiveImagesInOrderAcrossManyRemovals) {
  IdIndex index;
  std::vector<ImagePtr> images;
  for (int id = 1; id <= 1000; ++id) {
    images.push_back(std::make_shared<TaskImage>(std::to_string(id), "/p/" + std::to_string(id) + ".png", 1));
    index.put(images.back());
  }
  // Every hundredth image stays, which leaves 10 of 1000. In text order "1000" would come before
  // "200"; the walk must put it last.
  for (int id = 1; id <= 1000; ++id)
    if (id % 100 != 0) index.erase(std::to_string(id));
  EXPECT_EQ(index.size(), 10u);
  std::vector<std::string> seen;
  index.forEach([&](const ImagePtr& image) { seen.push_back(image->ID); });
  EXPECT_EQ(seen, (std::vector<std::string>{"100", "200", "300", "400", "500", "600", "700", "800", "900",
                                            "1000"}));
  // IDs start at 1 and the vector at 0, so image 100 is at position 99.
  for (int id = 1; id <= 1000; ++id)
    EXPECT_EQ(index.find(std::to_string(id)), id % 100 == 0 ? images[static_cast<size_t>(id - 1)] : nullptr)
        << id;
  // An image made out of order still finds its place.
  auto early = std::make_shared<TaskImage>("150", "/p/early.png", 1);
  // ID 150 was erased above and is now put in after higher IDs. It must come between 100 and 200,
  // which is position 1 of the walk.
  index.put(early);
  EXPECT_EQ(index.find("150"), early);
  seen.clear();
  index.forEach([&](const ImagePtr& image) { seen.push_back(image->ID); });
  EXPECT_EQ(seen.at(1), "150");
}
