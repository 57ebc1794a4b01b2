// What an older point-of-sale installation on this machine would hand over to the import: in
// this system nothing is ever found, so the data set is always empty and the import is never
// offered. The shapes stay so that the import works the day a locator finds something.
#pragma once

#include <string>
#include <vector>

namespace kelmor {

struct LegacyCategory {
    std::string key;
    std::string name;
    std::string parentKey;  // empty: a top-level category
    bool operator==(const LegacyCategory&) const = default;
};

// A place (a dining table) of the old installation.
struct LegacyPlace {
    std::string key;
    std::string name;
    bool operator==(const LegacyPlace&) const = default;
};

struct LegacyTable {
    std::string key;
    std::string number;
    bool operator==(const LegacyTable&) const = default;
};

struct LegacyDataset {
    std::vector<LegacyCategory> categories;
    std::vector<LegacyPlace> places;
    std::vector<LegacyTable> tables;
};

// Finds the old installation's data: nothing, in this system.
struct LegacyLocator {
    bool found = false;
};

}  // namespace kelmor
