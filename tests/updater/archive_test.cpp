// Unpacking a release archive: what tar makes is unpacked whole; links, paths that leave the
// target and damaged archives are refused before anything lands outside the target.

#include "archive.h"
#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;

// Makes a gzip ustar archive with Python's tarfile: each member is "name" (a file holding its
// name), "name/" (a folder), "name->target" (a symbolic link) or "name=>target" (a hard link).
void makeArchive(const fs::path &archive, const std::vector<std::string> &members)
{
    // Builds the inside of a Python list: {"a", "b/"} becomes 'a','b/', and Python accepts the
    // trailing comma. No member gives an empty list and so an archive without entries. Names go in
    // unescaped, so they must hold no single quote or backslash.
    std::string list;
    for (const auto &member : members)
        list += "'" + member + "',";
    // Links are tested before folders, so a link whose target ends in a slash stays a link. A
    // file's bytes are its name exactly as listed, "./" included, and its mode is 0755; the checks
    // on unpacked content and on the execute bit rest on both.
    const std::string script =
        "import io,sys,tarfile\n"
        "t=tarfile.open(sys.argv[1],'w:gz',format=tarfile.USTAR_FORMAT)\n"
        "for m in [" +
        list +
        "]:\n"
        "  if '->' in m or '=>' in m:\n"
        "    sep='->' if '->' in m else '=>'\n"
        "    n,target=m.split(sep); i=tarfile.TarInfo(n)\n"
        "    i.type=tarfile.SYMTYPE if sep=='->' else tarfile.LNKTYPE; i.linkname=target\n"
        "    t.addfile(i)\n"
        "  elif m.endswith('/'):\n"
        "    i=tarfile.TarInfo(m[:-1]); i.type=tarfile.DIRTYPE; t.addfile(i)\n"
        "  else:\n"
        "    d=m.encode(); i=tarfile.TarInfo(m); i.size=len(d); i.mode=0o755\n"
        "    t.addfile(i,io.BytesIO(d))\n"
        "t.close()\n";
    const fs::path scriptFile = archive.parent_path() / "make_archive.py";
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python3 reads it.
    std::ofstream(scriptFile) << script;
    // A failure here returns from this helper only; the calling test carries on, with the failure
    // recorded.
    ASSERT_EQ(std::system(("python3 '" + scriptFile.string() + "' '" + archive.string() + "'").c_str()), 0);
}

TEST(Archive, UnpacksPlainFilesAndRefusesTheRest)
{
    const fs::path dir =
        fs::temp_directory_path() / ("rolvane-archive-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const struct {
        const char *name;
        std::vector<std::string> members;
        bool ok;
    } cases[] = {
        {"files and folders", {"./", "./build.txt", "./data/", "./data/roles.txt", "rolvane"}, true},
        {"a symbolic link", {"build.txt", "evil->/etc/passwd"}, false},
        {"a hard link", {"build.txt", "evil=>build.txt"}, false},
        {"a path out of the target", {"build.txt", "../escaped"}, false},
        {"a path out through a folder", {"build.txt", "data/../../escaped"}, false},
        {"an absolute path", {"build.txt", "/tmp/escaped"}, false},
        {"nothing in it", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The target sits directly in `dir`, so "../escaped" and "data/../../escaped" would both
        // land at `dir`/escaped, the path checked after each unpacking.
        const fs::path archive = dir / "release.tar.gz", target = dir / "Rolvane.new";
        // Cases share one target path, so what an earlier case unpacked must not satisfy a later
        // one.
        fs::remove_all(target);
        makeArchive(archive, c.members);
        const auto unpacked = unpackRelease(archive, target);
        EXPECT_FALSE(fs::exists(dir / "escaped"));
        if (!c.ok) {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error(), "The release archive is malformed.");
            continue;
        }
        ASSERT_TRUE(unpacked) << unpacked.error();
        // The file is found without the "./" of its member name, but its content still has it.
        EXPECT_EQ(readWholeFile(target / "data" / "roles.txt").value(),
                  std::optional<std::string>("./data/roles.txt"));
        EXPECT_EQ(readWholeFile(target / "rolvane").value(), std::optional<std::string>("rolvane"));
        EXPECT_TRUE((fs::status(target / "rolvane").permissions() & fs::perms::owner_exec) !=
                    fs::perms::none);
    }

    // A damaged archive: cut short, or not gzip at all.
    makeArchive(dir / "whole.tar.gz", {"build.txt", "data/roles.txt"});
    // The outer value() takes the result of the read, the inner one the optional content.
    const std::string whole = readWholeFile(dir / "whole.tar.gz").value().value();
    // The first half still begins as gzip but ends in mid-stream; the other text fails from its
    // first byte.
    for (const std::string &damaged : {whole.substr(0, whole.size() / 2), std::string("not an archive")}) {
        std::ofstream(dir / "damaged.tar.gz", std::ios::binary) << damaged;
        const auto unpacked = unpackRelease(dir / "damaged.tar.gz", dir / "damaged");
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), "The release archive is malformed.");
    }
    fs::remove_all(dir);
}

} // namespace
} // namespace rolvane::updater
