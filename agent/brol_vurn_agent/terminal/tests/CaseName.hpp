#pragma once
// Test names from the readable names of table cases.
#include <cctype>
#include <string>

inline std::string caseName(const char* readable) {
  std::string n;
  for (const char* p = readable; *p; ++p) n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return n;
}
