#include "tests/support/program_lines.h"

#include <regex>

#include "tests/support/test_support.h"

namespace testing_support {

const std::vector<std::string> kTimingLines = {"图片前期处理耗时: N 毫秒", "模型推理耗时: N 毫秒",
                                               "总耗时: N 毫秒"};

std::vector<std::string> normalized(const std::string& text) {
  static const std::regex timing("^(图片前期处理耗时: |模型推理耗时: |总耗时: )[0-9]+( 毫秒)$");
  static const std::regex elapsed("^(特征提取完成，耗时: )[0-9]+( 秒)$");
  static const std::regex modelError("^(Error loading model: ).+$");
  std::vector<std::string> result;
  for (const std::string& line : lines(text)) {
    std::string plain = std::regex_replace(line, timing, "$1N$2");
    plain = std::regex_replace(plain, elapsed, "$1N$2");
    result.push_back(std::regex_replace(plain, modelError, "$1..."));
  }
  return result;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> startLines(const std::string& programDirectory, std::size_t images) {
  return {"opencl不可用",
          "=== YOLO2026图像检索系统 (SQLite-Vec版本) ===",
          "模型路径: " + programDirectory + "/best_2026n_320.onnx",
          "图库路径: " + programDirectory + "/images",
          "查询图片: " + programDirectory + "/3.jpg",
          "数据库路径: " + programDirectory + "/image_features.db",
          "=========================================",
          "正在初始化YOLO2026特征提取器...",
          "Error loading model: ...",
          "正在扫描图库中的图片...",
          "找到 " + std::to_string(images) + " 张图片"};
}

std::vector<std::string> indexingLines(const std::vector<std::string>& paths,
                                       std::size_t dimension) {
  std::vector<std::string> expected = {"正在初始化SQLite-Vec数据库...",
                                       "sqlite-vec 扩展初始化成功!",
                                       "数据库加载结果：false",
                                       "数据集数量：0",
                                       "重新构建数据库...",
                                       "开始提取图库图片特征...",
                                       "使用sqlite-vec扩展进行向量存储和搜索"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    append(expected, kTimingLines);
    if (i == 0) {
      expected.push_back("特征维度: " + std::to_string(dimension));
      expected.push_back("使用sqlite-vec扩展进行向量存储和搜索");
    }
    expected.push_back("[" + std::to_string(i + 1) + "/" + std::to_string(paths.size()) +
                       "] 已处理: " + paths[i]);
  }
  append(expected, {"特征提取完成，耗时: N 秒", "成功处理图片数量: " + std::to_string(paths.size()),
                    "数据库记录数量: " + std::to_string(paths.size()), "数据库保存完成"});
  return expected;
}

std::vector<std::string> queryLines(const std::string& queryImagePath, std::size_t dimension) {
  std::vector<std::string> expected = {"正在提取查询图片特征: " + queryImagePath};
  append(expected, kTimingLines);
  append(expected, {"查询图片特征提取完成，维度: " + std::to_string(dimension),
                    "正在进行相似性搜索...", "使用sqlite-vec扩展进行向量搜索", "",
                    "=== 搜索结果 ===", "查询图片: " + queryImagePath, "最相似的图片:"});
  return expected;
}

std::vector<float> similaritiesOf(const std::vector<std::string>& outLines) {
  static const std::regex result("^[0-9]+\\. .* \\(相似度: (.+)\\)$");
  std::vector<float> similarities;
  std::smatch match;
  for (const std::string& line : outLines) {
    if (std::regex_match(line, match, result)) similarities.push_back(std::stof(match[1]));
  }
  return similarities;
}

}  // namespace testing_support
