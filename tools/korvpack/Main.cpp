// korvpack: makes an update package, a stub followed by a zip archive of a folder, and
// checks an existing one; signs Windows executables for the release.
//   korvpack -o NICE.exe [--windows] [--stub PATH] [--unchecked] [--sign KEY.pem] DIR
//   korvpack --check PACKAGE
//   korvpack --authenticode [EXE...]
//   korvpack --version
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
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Archive.h"
#include "Authenticode.h"
#include "Check.h"
#include "Common.h"
#include "FileSource.h"
#include "Manifest.h"
#include "PackageTrust.h"
#include "Sign.h"
#include "Stop.h"
#include "System.h"
#include "TransferPlan.h"
#include "ZipWriter.h"

namespace korv {
namespace pack {
namespace {

const char kUsageLine[] =
    "usage: korvpack -o NAME.exe [--windows] [--stub PATH] [--unchecked] [--sign KEY.pem] DIR | korvpack --check PACKAGE"
    " | korvpack --authenticode [EXE...] | korvpack --version";
const char kHelp[] =
    "\n"
    "Makes an update package NAME.exe from the files of DIR (NAME is the VAN company: NICE, SMARTRO, ...),\n"
    "after checking that it is fit for the field. The update sends only the plan's files from DIR itself.\n"
    "\n"
    "  -o NAME.exe     the package to write (outside DIR)\n"
    "  --windows       a package for both builds: the Windows stub, names in code page 949\n"
    "  --stub PATH     another stub than the installed or built one\n"
    "  --sign KEY.pem  sign a manifest of the files with this key (passphrase: KORV_MANIFEST_KEY_PASS)\n"
    "  --unchecked     write it even when unfit for the field (for tests only)\n"
    "  --check PACKAGE list an existing package's files and say whether it is fit for the field\n"
    "  --authenticode [EXE...]  sign these programs in place and verify them (no file: check the settings)\n"
    "  --version       print the release's version\n"
    "\n"
    "Authenticode signing of --windows packages: KORV_SIGN_CERT and KORV_SIGN_KEY, or KORV_SIGN_PKCS12\n"
    "(with KORV_SIGN_PASSWORD, KORV_SIGN_TIMESTAMP_URL, KORV_SIGN_CAFILE). See korvpack(1).\n";

struct Item {
    std::string name;  // inside the package
    std::string path;  // on this machine
    bool folder;
    time_t modified;
    uint64_t size;
};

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

// Writes `bytes` to a new file `name` in the folder `dir`.
bool WriteFile(const std::string& dir, const std::string& name, const std::string& bytes, std::string* error) {
    const std::string path = dir + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

// The manifest and its signature of the files among `items`, made in the private folder
// `dir` and added to `items`; the key's name in `keyName`.
bool Sign(const std::string& key, const std::string& van, const std::string& dir, std::vector<Item>* items,
          std::string* keyName, std::string* error) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const Item& item : *items) {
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
    *keyName = result.keyName;
    return true;
}

// Reads a written package back through the stub's own checks.
bool CheckWritten(int fd, std::string* error) {
    struct stat st;
    FileSource file(fd, fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
    StoppableSource check(file, sys::StopRequested);
    std::vector<Entry> entries;
    return CheckArchive(check, &entries, error);
}

// The package being written, under a temporary name beside its own, removed unless it
// gets its name: a failure or a stop never leaves a broken package behind.
class PendingPackage {
public:
    ~PendingPackage() {
        if (m_out) std::fclose(m_out);
        for (const std::string& path : m_paths) unlink(path.c_str());
    }
    bool Create(const std::string& output, std::string* error) {
        std::string temp = output + ".XXXXXX";
        const int fd = mkstemp(&temp[0]);
        if (fd < 0) {
            *error = "cannot create " + output + ": " + std::strerror(errno);
            return false;
        }
        m_paths.push_back(temp);
        m_out = fdopen(fd, "w+b");
        if (!m_out) {
            close(fd);
            *error = "cannot create " + output + ": " + std::strerror(errno);
        }
        return m_out != nullptr;
    }
    std::FILE* File() const { return m_out; }
    // Closes the file, which stays under its temporary name; false with `error`.
    bool Close(const std::string& output, std::string* error) {
        const int status = std::fclose(m_out);
        m_out = nullptr;
        if (status != 0) *error = "cannot write " + output + ": " + std::strerror(errno);
        return status == 0;
    }
    const std::string& Path() const { return m_paths.back(); }
    // A further temporary name, from the file of the previous one (the signed package).
    std::string Next() {
        m_paths.push_back(m_paths.back() + ".signed");
        return m_paths.back();
    }
    bool Commit(const std::string& output, std::string* error) {
        if (Stopped()) return false;
        if (rename(Path().c_str(), output.c_str()) != 0) {
            *error = "cannot create " + output + ": " + std::strerror(errno);
            return false;
        }
        m_paths.pop_back();
        return true;
    }

private:
    std::FILE* m_out = nullptr;
    std::vector<std::string> m_paths;
};

// The folder the package goes into must exist, and lie outside the folder it packs: a
// package inside its own folder would hold its former self on the next run, and what it
// holds must be exactly the folder as its maker sees it.
bool OutputOutside(const std::string& output, const std::string& folder, std::string* error) {
    const size_t slash = output.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    char where[PATH_MAX], packed[PATH_MAX];
    if (!realpath(parent.c_str(), where)) {
        *error = "cannot create " + output + ": " + std::strerror(errno);
        return false;
    }
    if (!realpath(folder.c_str(), packed)) {
        *error = "cannot read " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string inside = where, top = packed;
    if (inside == top || inside.compare(0, top.size() + 1, top == "/" ? top : top + "/") == 0) {
        *error = output + " would be inside the folder it packs, " + folder +
                 ": write the package elsewhere, so that it never packs itself";
        return false;
    }
    return true;
}

// Whether the folder's own manifest and signature (left by an unpacked signed package)
// still hold: the utility would refuse the package otherwise.
std::vector<std::string> ManifestFaults(const std::string& folder, const std::string& output) {
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real)) return {"cannot read " + folder + ": " + std::strerror(errno)};
    const PackageTrust trust = CheckPackageTrust(*CreateStoppablePlatform(), real, sys::Utf8ToCp949(VanName(output)));
    if (trust.accepted) return {};
    return {(trust.file.empty() ? "" : trust.file + ": ") + trust.reason +
            ": the utility would refuse the package (sign it again with --sign KEY.pem, or leave out " +
            kManifestName + " and " + kSignatureName + ")"};
}

// What the package holds that no update sends: the update takes the plan's files from the
// folder itself and nothing else, so a subfolder or another name is dead weight, or a file
// put in the wrong place (`doc/homemain.hkv`).
std::vector<std::string> UnsentWarnings(const std::vector<Item>& items, bool unchecked) {
    std::vector<std::string> warnings;
    for (const Item& item : items) {
        if (item.name.find('/') != std::string::npos || IsReservedName(item.name)) continue;
        if (item.folder) {
            warnings.push_back(item.name + "/ is never sent: the update sends only files of the package's own folder");
        } else if (!PlanSendsFile(item.name)) {
            warnings.push_back(item.name + " is never sent: it is none of the files the update sends");
        }
    }
    if (unchecked) warnings.push_back("--unchecked: the package was not checked, and may not be fit for the field");
    return warnings;
}

int Pack(const std::string& output, const std::string& stub, const std::string& folder, bool windows,
         bool unchecked, const std::string& key, const SignSettings& sign) {
    std::vector<Item> items;
    std::string error;
    NameTable names;
    if (!OutputOutside(output, folder, &error)) return Refuse(error);
    if (!Collect(folder, "", &items, &names, &error)) return Refuse(error);
    // Signing anew replaces the manifest and signature the folder holds.
    std::vector<std::string> replaced;
    if (!key.empty()) {
        auto old = std::stable_partition(items.begin(), items.end(),
                                         [](const Item& item) { return item.folder || !IsReservedName(item.name); });
        for (auto it = old; it != items.end(); ++it) replaced.push_back(it->name);
        items.erase(old, items.end());
    }
    size_t files = 0;
    uint64_t total = 0;
    bool reserved = false;
    std::vector<std::string> all;
    for (const Item& item : items) {
        all.push_back(item.name);
        if (item.folder) continue;
        ++files;
        total += item.size;
        reserved = reserved || IsReservedName(item.name);
        if (item.size > Limits::kMaxEntrySize) return Refuse(item.path + " is larger than 1 GiB");
    }
    if (files == 0) return Refuse(folder + " holds no files");
    if (items.size() > Limits::kMaxEntries) return Refuse(folder + " holds more than 10000 files and folders");
    if (total > Limits::kMaxTotalSize) return Refuse(folder + " holds more than 2 GiB");
    if (!unchecked) {
        std::vector<std::string> reasons = FitnessFaults(folder, output);
        if (windows) {
            for (const std::string& reason : WindowsNameFaults(all)) reasons.push_back(reason);
        }
        if (reserved) {
            for (const std::string& reason : ManifestFaults(folder, output)) reasons.push_back(reason);
        }
        if (Stopped()) return kCannot;
        if (!reasons.empty()) return RefuseUnfit(output, reasons);
    }

    PendingPackage pending;
    if (!pending.Create(output, &error)) return Refuse(error);
    TempFolder manifestFolder;
    std::string keyName;
    if (!key.empty() && !(manifestFolder.Make(&error) &&
                          Sign(key, VanName(output), manifestFolder.Path(), &items, &keyName, &error))) {
        return Refuse(error);
    }
    std::FILE* out = pending.File();
    uint64_t stubSize = 0;
    if (!CopyStub(stub, out, &stubSize, &error)) return Refuse(error);

    std::string listing;
    files = 0;
    total = 0;
    ZipWriter zip(out, stubSize);
    for (const Item& item : items) {
        if (item.folder) {
            if (!zip.AddFolder(item.name, item.modified, &error)) return Refuse(error);
            listing += "  " + item.name + "/\n";
            continue;
        }
        uint64_t packed = 0;
        if (!zip.AddFile(item.name, item.path, item.modified, &packed, &error)) return Refuse(error);
        ++files;
        total += item.size;
        listing += "  " + item.name + "  (" + std::to_string(item.size) + " bytes, " + std::to_string(packed) +
                   " packed)\n";
    }
    // A Windows package ends on a multiple of 8 bytes, where a signature can follow it
    // directly (signing pads it to that otherwise, and the archive would no longer end
    // where its readers look).
    if (!zip.Finish(&error, windows ? 8 : 1)) return Refuse(error);
    if (std::fflush(out) != 0 || fchmod(fileno(out), 0755) != 0) {
        return Refuse(std::string("cannot write ") + output + ": " + std::strerror(errno));
    }
    if (!CheckWritten(fileno(out), &error)) return Refuse("the written package does not pass its own check: " + error);
    if (!pending.Close(output, &error)) return Refuse(error);
    const bool authenticode = windows && sign.Wanted();
    if (authenticode) {
        const std::string unsignedPath = pending.Path();
        const std::string signedPath = pending.Next();
        const bool ok = SignExecutable(sign, VanName(output), unsignedPath, signedPath,
                                       {"the package", "the package's signature"}, &error);
        unlink(unsignedPath.c_str());
        if (!ok) return Refuse(error);
        const int signedFd = open(signedPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool readable = signedFd >= 0 && CheckWritten(signedFd, &error);
        if (signedFd >= 0) close(signedFd);
        if (!readable) return Refuse("the signed package does not pass its own check: " + error);
        if (chmod(signedPath.c_str(), 0755) != 0) {
            return Refuse(std::string("cannot write ") + output + ": " + std::strerror(errno));
        }
    }
    if (!pending.Commit(output, &error)) return Refuse(error);

    // Said once the package has its name: nothing of what did not happen.
    std::fputs(listing.c_str(), stdout);
    for (const std::string& warning : UnsentWarnings(items, unchecked)) {
        std::fprintf(stderr, "korvpack: warning: %s\n", warning.c_str());
    }
    const std::string name = BaseName(output);
    if (!replaced.empty()) {
        std::string list;
        for (const std::string& file : replaced) list += (list.empty() ? "" : " and ") + file;
        std::printf("%s: the folder's %s replaced by the new manifest and signature\n", name.c_str(), list.c_str());
    }
    if (!key.empty()) {
        std::printf("%s: manifest %s signed for %s by key %s\n", name.c_str(), kManifestName,
                    VanName(output).c_str(), keyName.c_str());
    }
    std::printf("%s: %zu files, %zu folders, %llu bytes, for %s\n", output.c_str(), files, items.size() - files,
                static_cast<unsigned long long>(total),
                !windows        ? "Linux"
                : authenticode ? "Windows, with an Authenticode signature"
                               : "Windows, without an Authenticode signature");
    return 0;
}

// korvpack --authenticode [EXE...]: signs each Windows executable in place with the
// KORV_SIGN_* certificate, as a Windows package is signed, and verifies it; without one,
// only checks the settings. The release script signs its programs this way; the messages
// name each file as it is given.
int SignInPlace(const std::vector<std::string>& files) {
    SignSettings sign;
    std::string error;
    if (!ReadSignSettings(&sign, &error)) return Refuse(error);
    if (!files.empty() && !sign.Wanted()) {
        return Refuse("no certificate given (KORV_SIGN_CERT and KORV_SIGN_KEY, or KORV_SIGN_PKCS12)");
    }
    for (const std::string& file : files) {
        const std::string signedPath = file + ".signing";
        if (!SignExecutable(sign, VanName(file), file, signedPath, {file, "the signature of " + file}, &error)) {
            unlink(signedPath.c_str());
            return Refuse(error);
        }
        if (Stopped() || rename(signedPath.c_str(), file.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            unlink(signedPath.c_str());
            return Refuse("cannot write " + file + ": " + why);
        }
    }
    return 0;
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
    if (argc > 1 && std::string(argv[1]) == "--authenticode") {
        const std::vector<std::string> files(argv + 2, argv + argc);
        for (const std::string& file : files) {
            if (file.size() > 1 && file[0] == '-') return Refuse("unknown option " + file + "; " + kUsageLine);
        }
        sys::CatchStopSignals();
        return SignInPlace(files);
    }
    std::string output, folder, stub, check, key;
    bool windows = false, unchecked = false;
    // The options that take a value, and what the value is.
    struct Valued {
        const char* option;
        std::string* value;
        const char* what;
    };
    const Valued valued[] = {{"--check", &check, "the package to check"},
                             {"--sign", &key, "the key file (KEY.pem)"},
                             {"-o", &output, "the package's name (NAME.exe)"},
                             {"--stub", &stub, "the stub's path"}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Valued* option = std::find_if(std::begin(valued), std::end(valued),
                                            [&](const Valued& o) { return arg == o.option; });
        if (option != std::end(valued)) {
            if (i + 1 >= argc) return Refuse(arg + " needs " + option->what + "; " + kUsageLine);
            *option->value = argv[++i];
        } else if (arg == "--unchecked") {
            unchecked = true;
        } else if (arg == "--windows") {
            windows = true;
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%s\n%s", kUsageLine, kHelp);
            return 0;
        } else if (arg == "--version") {
            std::printf("korvpack %s\n", KORV_VERSION);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Refuse("unknown option " + arg + "; " + kUsageLine);
        } else if (folder.empty()) {
            folder = arg;
        } else {
            return Refuse(std::string("more than one folder given; ") + kUsageLine);
        }
    }
    sys::CatchStopSignals();
    if (!check.empty()) {
        if (!output.empty() || !folder.empty() || !stub.empty() || windows || unchecked || !key.empty()) {
            return Refuse(std::string("--check takes the package alone; ") + kUsageLine);
        }
        return CheckPackage(check);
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

// A stop ends every mode the same way: what was begun is removed, then one line and the
// status 128 plus the signal's number, as a shell reports a program the signal ended.
int Run(int argc, char** argv) {
    const int status = Main(argc, argv);
    std::fflush(stdout);
    if (sys::StopSignal() == 0) return status;
    std::fprintf(stderr, "korvpack: stopped\n");
    return 128 + sys::StopSignal();
}

}  // namespace
}  // namespace pack
}  // namespace korv

int main(int argc, char** argv) { return korv::pack::Run(argc, argv); }
