// scratch.h — a private directory per unit test, with TMPDIR inside it and the options reset.
#pragma once
#include <string>
#include <vector>

// Resets the global options record to its defaults.
void reset_args();

struct ScratchDir {
    std::string root;

    ScratchDir();    // makes the directory, points TMPDIR at root/tmp, resets the options
    ~ScratchDir();   // removes it all and restores TMPDIR and the working directory

    std::string path(const std::string &rel) const;
    void write(const std::string &rel, const std::string &content) const;  // makes parents
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    void mkdir(const std::string &rel) const;                                 // with parents
    // Names in directory REL, sorted, without "." and "..".
    std::vector<std::string> entries(const std::string &rel) const;
    // True when root/tmp holds nothing (no temporary directory or file was left behind).
    bool no_temporary_left() const;

private:
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
    std::string saved_cwd_;
};
