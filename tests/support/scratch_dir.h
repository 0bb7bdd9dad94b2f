// scratch_dir.h - a temporary folder for one test and the files it writes
// there, removed with all it holds when the test ends; and the whole of a
// file as text.
#ifndef QV_TESTS_SCRATCH_DIR_H
#define QV_TESTS_SCRATCH_DIR_H

#include <string>

namespace qv::test {

class ScratchDir {
  public:
    // Makes a new folder in the temporary directory, its name beginning
    // with prefix. One that cannot be made throws.
    explicit ScratchDir(const std::string& prefix = "qv-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a file below the folder (folders made as needed) and gives its
    // path.
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::string dir_;
};

// The file's bytes; empty for a file that cannot be read.
std::string readFile(const std::string& path);

} // namespace qv::test

#endif
