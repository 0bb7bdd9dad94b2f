/*
 * Makes a uniquely named folder, writes files into it and removes it on destruction, with a
 * separate reader for whole files.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a scratch folder " + pattern);
    dir_ = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& content) const {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace qv::test
