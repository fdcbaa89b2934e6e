/*
 * Creates a unique directory under the system temporary path with mkdtemp and deletes it with all
 * its contents on destruction; copying is disabled, so only one object ever removes it.
 */
#pragma once
// A private temporary folder removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvn::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in tmpl in place; on failure path_ stays empty.
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        // The error_code form keeps the destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace qvn::testing
