// What the screenshot tests share: the check-and-save of a window's picture and the fixture. The
// tests run under an Xvfb server of their own (screenshot_main.cpp) and save PNG files in
// screenshots/ of the build; each page's pictures are in a <page>_screenshots.cpp of their own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <set>
#include <string>

#include "control/model/control_test_support.h"

namespace screenshot_testing {

// Saves image as name.png and checks it: of a dialog's size at least, and of more than one
// colour.
inline void CheckAndSaveImage(const QImage& image, const std::string& name) {
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_GE(image.width(), 200) << name;
  EXPECT_GE(image.height(), 150) << name;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 3)
    for (int x = 0; x < image.width() && colours.size() < 16; x += 3)
      colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 3u) << name << " is (nearly) one colour";
  std::filesystem::create_directories(ZORVAT_SCREENSHOT_DIR);
  const std::string path = std::string(ZORVAT_SCREENSHOT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
  EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
}

// Saves the window's picture as name.png and checks it: drawn, of the window's size, and as
// CheckAndSaveImage checks.
inline void CheckAndSave(QWidget& window, const std::string& name) {
  QApplication::processEvents();
  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio()) << name;
  CheckAndSaveImage(image, name);
}

class ScreenshotTest : public control_testing::ControlTest {};

}  // namespace screenshot_testing
