#pragma once

#include <filesystem>
#include <string>

// Where the build put the program that the end-to-end tests start, and where they keep their screenshots.
// Only e2e_paths.cpp is compiled with these absolute paths, so that the test files compile the same in every
// checkout and a compiler cache can serve them to another one.
namespace e2e_paths {

const std::string& program();
const std::filesystem::path& shots();
// A library that, loaded into the program, fails the data folders' lock as a file system without locks does.
const std::string& failing_lock();

}  // namespace e2e_paths
