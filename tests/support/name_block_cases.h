// The name block of a pushed firmware file, case by case: the directory and name a host passes,
// and the name the camera is to know the file by, or a refusal (nothing is sent). The rule
// strips "/app/sd/" or "/app/udisk/" from the front of the composed path; otherwise the camera
// gets the name as given. tests/unit/fw_header_test.cpp applies the rule to every row, with
// either host separator; tests/firmware_test.cpp pushes every row real folders can hold through
// usb_cam_system_upgrade and reads the name block the virtual camera received.
//
// Placeholders in dir, name and block, filled in by each level:
//   '@'  a folder of the test's own inside the camera folders (/app/sd/@ and /app/udisk/@)
//   '~'  an ordinary host folder, outside the camera folders
//   '|'  the separator the host puts between a directory and a name
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rig {

// What a row needs to be pushed from real folders.
enum class NameBlockFolders {
    Ordinary,  // an ordinary folder of the test's own
    Camera,    // /app/sd/@ and /app/udisk/@ (making them needs root)
    None,      // folders no test may make: the rule alone is checked
};

struct NameBlockCase {
    const char* what;
    std::optional<std::string> dir;  // none: a null directory
    std::string name;
    std::optional<std::string> block;  // none: refused
    NameBlockFolders folders;
};

// Fills the placeholders of a row's strings.
struct NameBlockFill {
    std::string own;       // for '@'
    std::string ordinary;  // for '~'
    char sep;              // for '|'

    std::string operator()(const std::string& s) const {
        std::string r;
        for (char c : s) {
            switch (c) {
                case '@':
                    r += own;
                    break;
                case '~':
                    r += ordinary;
                    break;
                case '|':
                    r += sep;
                    break;
                default:
                    r += c;
            }
        }
        return r;
    }
};

inline const std::vector<NameBlockCase>& name_block_cases() {
    using F = NameBlockFolders;
    const std::nullopt_t none = std::nullopt;
    // 121 characters of folder, a separator and "short": 127 characters after "/app/sd/".
    const std::string p121(121, 'p');
    static const std::vector<NameBlockCase> rows = {
        // The prefix taken from the front of the path, whatever follows it.
        {"sd prefix in the name, no dir", none, "/app/sd/@/fw.bin", "@/fw.bin", F::Camera},
        {"udisk prefix in the name, no dir", none, "/app/udisk/@/fw.bin", "@/fw.bin", F::Camera},
        {"udisk dir with subfolder", "/app/udisk/@", "fw.bin", "@|fw.bin", F::Camera},
        {"sd dir with final slash", "/app/sd/", "@/fw.bin", "|@/fw.bin", F::Camera},
        // The separator appended after the directory never completes a prefix, whichever
        // character the host uses: on '/' hosts these composed paths do begin with "/app/sd/".
        {"sd dir without final slash", "/app/sd", "@/fw.bin", "@/fw.bin", F::Camera},
        {"udisk dir without final slash", "/app/udisk", "@/fw.bin", "@/fw.bin", F::Camera},
        {"app dir with sd in the name", "/app", "sd/@/fw.bin", "sd/@/fw.bin", F::Camera},
        {"empty dir before app/sd", "", "app/sd/@/fw.bin", "app/sd/@/fw.bin", F::Camera},
        // Outside the camera folders: the name argument exactly as given, not the path.
        {"ordinary dir", "~", "fw.bin", "fw.bin", F::Ordinary},
        {"name with its own folders", "~", "sub/fw.bin", "sub/fw.bin", F::Ordinary},
        {"no dir, the whole path as the name", none, "~|fw.bin", "~|fw.bin", F::Ordinary},
        {"prefix is case sensitive", "/APP/SD/x", "fw.bin", "fw.bin", F::None},
        // The block holds 127 characters and a zero: a longer name is refused, not cut. After a
        // prefix the part after it counts, however long the path.
        {"name of 127 characters", "~", std::string(127, 'n'), std::string(127, 'n'), F::Ordinary},
        {"name of 128 characters", "~", std::string(128, 'n'), none, F::Ordinary},
        {"127 characters after the sd prefix", "/app/sd/" + p121, "short", p121 + "|short",
         F::None},
        {"128 characters after the sd prefix", "/app/sd/" + p121 + "p", "short", none, F::None},
    };
    return rows;
}

}  // namespace rig
