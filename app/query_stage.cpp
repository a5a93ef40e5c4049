/*
 * Answers the query from the filled store: the query image becomes a vector, the store searches
 * with it, and the matches are printed as a numbered list. The store must be open on entry, as it
 * is used unchecked. Both return paths close it, while an exception leaves it to the caller.
 */
#include <iostream>
#include <string_view>

#include "app/program_files.h"
#include "app/stages.h"
#include "console/console.h"

namespace {

constexpr std::string_view kExtractingQuery = "正在提取查询图片特征: ";
constexpr std::string_view kEmptyQuery = "无法提取查询图片特征！";
constexpr std::string_view kQueryExtracted = "查询图片特征提取完成，维度: ";
constexpr std::string_view kSearching = "正在进行相似性搜索...";
constexpr std::string_view kResultsHeading = "\n=== 搜索结果 ===";
constexpr std::string_view kQueryImageLabel = "查询图片: ";
constexpr std::string_view kMostSimilar = "最相似的图片:";
constexpr std::string_view kSimilarityBegin = " (相似度: ";

}  // namespace

bool queryAndReport(FeatureExtractor& extractor, std::optional<ImageFeatureStore>& store,
                    const std::string& queryImagePath) {
  console::writeLine(std::cout, console::join(kExtractingQuery, queryImagePath));
  FeatureVector query = extractor.extractFeatures(queryImagePath);
  if (query.empty()) {
    console::writeLine(std::cerr, kEmptyQuery);
    store.reset();
    return false;
  }
  // Runs after the emptiness test because an empty vector would pass it.
  requireFiniteFeatures(query, queryImagePath);
  console::writeLine(std::cout, console::join(kQueryExtracted, std::to_string(query.size())));
  console::writeLine(std::cout, kSearching);
  std::vector<SearchResult> results = store->searchSimilar(query);

  console::writeLine(std::cout, kResultsHeading);
  console::writeLine(std::cout, console::join(kQueryImageLabel, queryImagePath));
  console::writeLine(std::cout, kMostSimilar);
  // Ranks count from 1 in the order the store returned; nothing is sorted here.
  std::size_t rank = 1;
  for (const SearchResult& result : results) {
    console::writeLine(std::cout,
                       console::join(std::to_string(rank++), ". ", result.path, kSimilarityBegin,
                                     console::formatAs(std::cout, result.similarity), ")"));
  }
  console::writeLine(std::cout, console::join("\n", program_files::kCompletionLine));

  results.clear();
  query.clear();
  // Empties the caller's optional, so the database closes before this returns and not when the
  // caller's scope ends.
  store.reset();
  return true;
}
