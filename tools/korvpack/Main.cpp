// korvpack: makes an update package, a stub followed by a zip archive of a folder, and
// checks an existing one.
//   korvpack -o NICE.exe [--windows] [--stub PATH] [--unchecked] [--sign KEY.pem] DIR
//   korvpack --check PACKAGE
// The stubs come from the installed tree beside korvpack (KORVPACK_STUB_DIR, relative to
// its own folder), else from the build tree it was built in. A Windows package is signed
// when the KORV_SIGN_* settings give a certificate (Authenticode.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Archive.h"
#include "Cabinet.h"
#include "FileSource.h"
#include "HostFolder.h"
#include "Manifest.h"
#include "PackageCheck.h"
#include "PackageTrust.h"
#include "PeResources.h"
#include "Authenticode.h"
#include "Sign.h"
#include "System.h"
#include "TargetFolder.h"
#include "Unpack.h"
#include "ZipWriter.h"

namespace korv {
namespace pack {
namespace {

const char kUsageLine[] =
    "usage: korvpack -o NAME.exe [--windows] [--stub PATH] [--unchecked] [--sign KEY.pem] DIR | korvpack --check PACKAGE";

// Exit statuses: a package that is not fit for the field, and one that cannot be made or read.
constexpr int kNotFit = 1;
constexpr int kCannot = 2;

struct Item {
    std::string name;  // inside the package
    std::string path;  // on this machine
    bool folder;
    time_t modified;
    uint64_t size;
};

int Refuse(const std::string& message) {
    std::fprintf(stderr, "korvpack: %s\n", message.c_str());
    return kCannot;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The VAN company's name, as the utility takes it from the package's file name.
std::string VanName(const std::string& package) {
    const std::string base = BaseName(package);
    return base.substr(0, base.rfind('.'));
}

// The engine's own check of a package folder, on a folder of this machine; one line on
// standard error for each reason. True when the package is fit for the field.
bool Fit(const std::string& folder, const std::string& package) {
    HostFolder host(folder);
    const std::vector<PackageFault> faults = CheckPackageFolder(host, "package", VanName(package), true);
    for (const PackageFault& fault : faults) {
        std::fprintf(stderr, "korvpack: %s: %s\n", BaseName(package).c_str(), fault.reason.c_str());
    }
    return faults.empty();
}

bool EndsWithExe(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.size() <= 4) return false;
    std::string tail = base.substr(base.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".exe";
}

// Every file and folder below `folder`, sorted so that packages come out the same each time.
bool Collect(const std::string& folder, const std::string& prefix, std::vector<Item>* items, NameTable* table,
             std::string* error) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        *error = "cannot read " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string inside = prefix + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            *error = path + " is a symbolic link; a package holds only files and folders";
            return false;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            *error = path + " is not a file or a folder";
            return false;
        }
        const bool isFolder = S_ISDIR(st.st_mode);
        const std::string why = CheckEntryName(inside + (isFolder ? "/" : ""));
        if (!why.empty()) {
            *error = path + ": the package's stub would refuse it: it " + why;
            return false;
        }
        const std::string clash = table->Add(inside, isFolder);
        if (!clash.empty()) {
            *error = path + ": the package's stub would refuse it: it " + clash;
            return false;
        }
        items->push_back({inside, path, isFolder, st.st_mtime, static_cast<uint64_t>(st.st_size)});
        if (isFolder && !Collect(path, inside + "/", items, table, error)) return false;
    }
    return true;
}


bool CopyStub(const std::string& stub, std::FILE* out, uint64_t* size, std::string* error) {
    std::FILE* in = std::fopen(stub.c_str(), "rb");
    if (!in) {
        *error = "cannot read the stub " + stub + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    *size = 0;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        if (std::fwrite(buffer.data(), 1, n, out) != n) {
            std::fclose(in);
            *error = std::string("cannot write the package: ") + std::strerror(errno);
            return false;
        }
        *size += n;
    }
    const bool ok = !std::ferror(in);
    std::fclose(in);
    if (!ok) *error = "cannot read the stub " + stub;
    return ok;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A private temporary folder, removed with everything in it (links as links) when it goes.
class TempFolder {
public:
    bool Make(std::string* error) {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvpack-XXXXXX";
        if (!mkdtemp(&path[0])) {
            *error = "cannot make a temporary folder: " + path + ": " + std::strerror(errno);
            return false;
        }
        m_made = path;
        // Unpacking reaches its folder through no link, so it is given the real path.
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real)) {
            *error = "cannot use the temporary folder " + path + ": " + std::strerror(errno);
            return false;
        }
        m_path = real;
        return true;
    }
    const std::string& Path() const { return m_path; }
    ~TempFolder() {
        if (!m_made.empty()) nftw(m_made.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string m_made, m_path;
};

// Writes `bytes` to a new file `name` in the folder `dir`.
bool WriteFile(const std::string& dir, const std::string& name, const std::string& bytes, std::string* error) {
    const std::string path = dir + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

// Adds the manifest and its signature, made in the private folder `dir`, to `items`.
bool Sign(const std::string& key, const std::string& van, const std::string& dir, std::vector<Item>* items,
          std::string* error) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const Item& item : *items) {
        if (!item.folder && IsReservedName(item.name)) {
            *error = item.path + ": the folder already holds a signature's file; sign the files without it";
            return false;
        }
        if (!item.folder) files.emplace_back(item.name, item.path);
    }
    Signed result;
    if (!SignFiles(key, van, files, &result, error) || !WriteFile(dir, kManifestName, result.manifest, error) ||
        !WriteFile(dir, kSignatureName, result.signature, error)) {
        return false;
    }
    const time_t now = time(nullptr);
    items->push_back({kManifestName, dir + "/" + kManifestName, false, now, result.manifest.size()});
    items->push_back({kSignatureName, dir + "/" + kSignatureName, false, now, result.signature.size()});
    std::printf("signed for %s by key %s\n", van.c_str(), result.keyName.c_str());
    return true;
}

// Reads a written package back through the stub's own checks.
bool CheckPackage(int fd, std::string* error) {
    struct stat st;
    FileSource check(fd, fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
    std::vector<Entry> entries;
    return CheckArchive(check, &entries, error);
}

int Pack(const std::string& output, const std::string& stub, const std::string& folder, bool windows,
         bool unchecked, const std::string& key, const SignSettings& sign) {
    std::vector<Item> items;
    std::string error;
    NameTable names;
    if (!Collect(folder, "", &items, &names, &error)) return Refuse(error);
    size_t files = 0;
    uint64_t total = 0;
    for (const Item& item : items) {
        if (item.folder) continue;
        ++files;
        total += item.size;
        if (item.size > Limits::kMaxEntrySize) return Refuse(item.path + " is larger than 1 GiB");
    }
    if (files == 0) return Refuse(folder + " holds no files");
    if (items.size() > Limits::kMaxEntries) return Refuse(folder + " holds more than 10000 files and folders");
    if (total > Limits::kMaxTotalSize) return Refuse(folder + " holds more than 2 GiB");
    if (!unchecked && !Fit(folder, output)) return kNotFit;
    TempFolder manifestFolder;
    if (!key.empty() &&
        (!manifestFolder.Make(&error) || !Sign(key, VanName(output), manifestFolder.Path(), &items, &error))) {
        return Refuse(error);
    }
    if (!key.empty()) files += 2;  // the manifest and its signature

    // Written under a temporary name, so a failure never leaves a broken package behind.
    std::string temp = output + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) return Refuse("cannot create " + output + ": " + std::strerror(errno));
    std::FILE* out = fdopen(fd, "w+b");
    auto fail = [&](const std::string& message) {
        if (out) std::fclose(out);
        unlink(temp.c_str());
        return Refuse(message);
    };
    if (!out) return fail("cannot create " + output + ": " + std::strerror(errno));
    uint64_t stubSize = 0;
    if (!CopyStub(stub, out, &stubSize, &error)) return fail(error);

    ZipWriter zip(out, stubSize);
    for (const Item& item : items) {
        if (item.folder) {
            if (!zip.AddFolder(item.name, item.modified, &error)) return fail(error);
            std::printf("  %s/\n", item.name.c_str());
            continue;
        }
        uint64_t packed = 0;
        if (!zip.AddFile(item.name, item.path, item.modified, &packed, &error)) return fail(error);
        std::printf("  %s  (%llu bytes, %llu packed)\n", item.name.c_str(), static_cast<unsigned long long>(item.size),
                    static_cast<unsigned long long>(packed));
    }
    // A Windows package ends on a multiple of 8 bytes, where a signature can follow it
    // directly (signing pads it to that otherwise, and the archive would no longer end
    // where its readers look).
    if (!zip.Finish(&error, windows ? 8 : 1)) return fail(error);
    if (std::fflush(out) != 0 || fchmod(fd, 0755) != 0) {
        return fail(std::string("cannot write ") + output + ": " + std::strerror(errno));
    }
    if (!CheckPackage(fd, &error)) return fail("the written package does not pass its own check: " + error);
    if (std::fclose(out) != 0) {
        out = nullptr;
        return fail(std::string("cannot write ") + output + ": " + std::strerror(errno));
    }
    out = nullptr;
    const bool signing = windows && sign.Wanted();
    if (signing) {
        const std::string unsignedPath = temp;
        temp += ".signed";
        const std::string base = output.substr(output.rfind('/') + 1);
        const bool ok = SignExecutable(sign, base.substr(0, base.size() - 4), unsignedPath, temp, &error);
        unlink(unsignedPath.c_str());
        if (!ok) return fail(error);
        const int signedFd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        const bool readable = signedFd >= 0 && CheckPackage(signedFd, &error);
        if (signedFd >= 0) close(signedFd);
        if (!readable) return fail("the signed package does not pass its own check: " + error);
        if (chmod(temp.c_str(), 0755) != 0) return fail(std::string("cannot write ") + output + ": " + std::strerror(errno));
    }
    if (rename(temp.c_str(), output.c_str()) != 0) return fail("cannot create " + output + ": " + std::strerror(errno));
    std::printf("%s: %zu files, %zu folders, %llu bytes, for %s\n", output.c_str(), files, items.size() - files,
                static_cast<unsigned long long>(total),
                !windows ? "Linux" : signing ? "Windows, signed" : "Windows, unsigned");
    return 0;
}

// The package unpacked as the Linux build would unpack it, its files and the verdict.
int CheckUnpacked(const std::string& package) {
    const std::string name = BaseName(package);
    const int fd = open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Refuse(name + ": cannot read it: " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Refuse(name + ": not a file");
    }
    FileSource file(fd, static_cast<uint64_t>(st.st_size));
    std::string error;
    std::string kind = "a Linux package";
    std::unique_ptr<Payload> payload;
    if (IsWindowsExecutable(file)) {
        uint64_t offset = 0, size = 0;
        std::string ignored;
        const bool cabinet = FindPeResource(file, kResourceRcData, "CABINET", &offset, &size, &ignored) ==
                             ResourceLookup::kFound;
        kind = cabinet ? "a Windows package with a cabinet" : "a Windows package";
        payload = OpenWindowsPayload(file, &error);
    } else {
        payload = OpenZipPayload(file, &error);
    }
    TempFolder temp;
    std::unique_ptr<TargetFolder> target;
    if (!payload || !temp.Make(&error) || !(target = OpenTarget(temp.Path(), "", &error)) ||
        !Unpack(*payload, *target, &error)) {
        close(fd);
        return Refuse(name + ": cannot be read: " + error);
    }
    close(fd);

    size_t files = 0;
    uint64_t total = 0;
    for (const Entry& entry : payload->Entries()) {
        if (entry.folder) continue;
        ++files;
        total += entry.size;
    }
    std::printf("%s: %s, %zu files, %llu bytes\n", name.c_str(), kind.c_str(), files,
                static_cast<unsigned long long>(total));
    for (const Entry& entry : payload->Entries()) {
        if (!entry.folder) {
            std::printf("  %s  (%llu bytes)\n", entry.name.c_str(), static_cast<unsigned long long>(entry.size));
        }
    }
    bool fit = Fit(temp.Path(), package);
    // Whether it is signed, by which key, and whether a utility of this build takes it.
    // The utility holds the VAN company's name in code page 949, as Windows gives it.
    const PackageTrust trust =
        CheckPackageTrust(*CreatePlatform(), temp.Path(), sys::Utf8ToCp949(VanName(package)));
    if (trust.isSigned && !trust.keyName.empty()) {
        std::printf("%s: signed by key %s%s\n", name.c_str(), trust.keyName.c_str(),
                    TrustedKeys().empty() ? "" : trust.accepted ? ", which this build trusts" : "");
    } else {
        std::printf("%s: %s\n", name.c_str(), trust.isSigned ? "signed" : "not signed");
    }
    if (!trust.accepted) {
        const std::string file = trust.file.empty() ? "" : trust.file + ": ";
        std::fprintf(stderr, "korvpack: %s: %s%s\n", name.c_str(), file.c_str(), trust.reason.c_str());
        fit = false;
    }
    std::printf("%s: %s\n", name.c_str(), fit ? "fit for the field" : "not fit for the field");
    return fit ? 0 : kNotFit;
}

// The signals that would end us wait until the temporary folder is gone, then end us.
int Check(const std::string& package) {
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, &old);
    const int status = CheckUnpacked(package);
    std::fflush(stdout);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return status;
}

// The installed stub when korvpack runs from an installed tree, else the build tree's. Both
// are named relative to korvpack's own folder: no build path is compiled in, so builds in
// two folders give the same korvpack.
std::string FindStub(const std::string& name, const std::string& buildTreeStub, std::string* tried) {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", &self[0], self.size());
    if (n <= 0 || static_cast<size_t>(n) >= self.size()) {
        *tried = "korvpack's own folder cannot be read from /proc/self/exe";
        return "";
    }
    self.resize(static_cast<size_t>(n));
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    const std::string installed = folder + KORVPACK_STUB_DIR "/" + name;
    if (access(installed.c_str(), R_OK) == 0) return installed;
    const std::string built = folder + buildTreeStub;
    *tried = "neither " + installed + " nor " + built;
    return built;
}

int Main(int argc, char** argv) {
    std::string output, folder, stub, check, key;
    bool windows = false, unchecked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check" && i + 1 < argc) {
            check = argv[++i];
        } else if (arg == "--sign" && i + 1 < argc) {
            key = argv[++i];
        } else if (arg == "--unchecked") {
            unchecked = true;
        } else if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--stub" && i + 1 < argc) {
            stub = argv[++i];
        } else if (arg == "--windows") {
            windows = true;
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s\n", kUsageLine);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Refuse("unknown option " + arg + "; " + kUsageLine);
        } else if (folder.empty()) {
            folder = arg;
        } else {
            return Refuse(std::string("more than one folder given; ") + kUsageLine);
        }
    }
    if (!check.empty()) {
        if (!output.empty() || !folder.empty() || !stub.empty() || windows || unchecked) {
            return Refuse(std::string("--check takes the package alone; ") + kUsageLine);
        }
        return Check(check);
    }
    if (output.empty() || folder.empty()) return Refuse(kUsageLine);
    if (!EndsWithExe(output)) return Refuse("the package's name must end in .exe (the utility looks for *.exe): " + output);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Refuse("no such folder: " + folder);
    std::string tried = stub;
    if (stub.empty()) {
        stub = windows ? FindStub("korvstub.exe", KORVPACK_WINDOWS_STUB, &tried)
                       : FindStub("korvstub", KORVPACK_LINUX_STUB, &tried);
    }
    if (access(stub.c_str(), R_OK) != 0) {
        return Refuse(std::string("the ") + (windows ? "Windows" : "Linux") + " stub is missing: " + tried +
                      " (build it with scripts/test, or give --stub PATH)");
    }
    SignSettings sign;
    std::string error;
    if (windows && !ReadSignSettings(&sign, &error)) return Refuse(error);
    return Pack(output, stub, folder, windows, unchecked, key, sign);
}

}  // namespace
}  // namespace pack
}  // namespace korv

int main(int argc, char** argv) { return korv::pack::Main(argc, argv); }
