#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "store/image_feature_store.h"

// Opens `store` on `databasePath` with sqlite-vec loaded from `vectorExtensionPath` (fully
// qualified) and fills it with one record per image of `imagePaths` that yields a vector,
// unless it already holds records. An image that cannot be read, or whose vector is refused
// by requireFiniteFeatures or by the store, gets one failure line on stderr and no record.
// Returns false, with the store closed, when no image could be stored. Errors opening the
// store propagate, and so does the store's StorageError, which ends the stage at the image
// that met it.
bool indexGallery(FeatureExtractor& extractor, const std::vector<std::string>& imagePaths,
                  const std::string& databasePath, const std::filesystem::path& vectorExtensionPath,
                  std::optional<ImageFeatureStore>& store);

// Prints the stored images nearest to the query image, then closes `store`. Returns false
// when the query image yields an empty vector. An unreadable query image propagates as the
// extractor's error, a query vector that is not finite as requireFiniteFeatures' error, a
// search that the database fails as the store's StorageError.
bool queryAndReport(FeatureExtractor& extractor, std::optional<ImageFeatureStore>& store,
                    const std::string& queryImagePath);

// Throws std::runtime_error "Feature vector has a NaN or infinite value: " + imagePath when
// `features` holds one. sqlite-vec gives such a vector no distance (NULL, read as 0), so a
// search would rank it first as a perfect match, or every record so for such a query.
void requireFiniteFeatures(const FeatureVector& features, const std::string& imagePath);
