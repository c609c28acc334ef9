#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/task/task_image.hpp"

using namespace kivo::task;

// Images made together come from shared blocks of a thousand or so; each must keep its own
// fields, its place in the ID order, and its memory for as long as it is held.
TEST(newTaskImages, ConsecutiveIdsInOrderAndEachImageOutlivesItsNeighbours) {
  constexpr int kCount = 2500;  // several blocks, the last one partly filled
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < kCount; ++i) files.emplace_back(fmt::format("/photos/img-{:05d}.png", i), i * 10);
  std::vector<ImagePtr> images = newTaskImages(files);
  ASSERT_EQ(images.size(), static_cast<size_t>(kCount));
  const long first = std::stol(images.front()->ID);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(images[i]->ID, std::to_string(first + i));
    EXPECT_EQ(images[i]->Path, files[i].first);
    EXPECT_EQ(images[i]->OriginalSize, files[i].second);
  }

  ImagePtr kept[] = {images[0], images[1500], images.back()};
  images.clear();
  auto intoFolder = std::make_shared<Option>();
  intoFolder->OutputDir = "/out";
  for (const ImagePtr& image : kept) {
    image->CompressedSize.store(image->OriginalSize + 1);  // written after its neighbours were released
    image->attachOption(intoFolder);
    EXPECT_EQ(image->CompressedSize.load(), image->OriginalSize + 1);
    EXPECT_EQ(image->OriginalImagePath(), image->Path);
  }
  EXPECT_EQ(kept[1]->Path, files[1500].first);
  EXPECT_EQ(NewTaskImage("/photos/next.png", 1)->ID, std::to_string(first + kCount));
  EXPECT_TRUE(newTaskImages({}).empty());
}
