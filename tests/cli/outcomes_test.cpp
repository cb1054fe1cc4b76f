// What a command reports against what happened, over every family of subcommands, one row a
// case with its exact words and exit code. The faults hunted: success reported for a camera that
// was skipped or never checked; an image overwritten, lost, or cleaned from its camera when its
// file was not safely written; a file that differs reported as "already there"; totals and
// summaries that do not add up; a range read past the camera's images; a destructive command
// run without consent; a hint (--force, --overwrite) that leads to the wrong thing; messages that
// name the wrong cause.
#include <cstdlib>
#include <functional>
#include <utility>

#include "cli/support.h"
#include "support/case_name.h"

namespace cli_test {
namespace {

// "@" in an argument or an expected line stands for the case's own folder.
std::string at_dir(std::string text, const std::string& dir) {
    // The search resumes from `at`, so each "@" is replaced once, left to right. With dir "/t/x",
    // "@/a @/b" becomes "/t/x/a @/b", the next search starts at offset 4, and the result is
    // "/t/x/a /t/x/b".
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, dir);
        // Stepping over the inserted text keeps the loop finite: a folder whose own path held an
        // "@" would otherwise be found and expanded again without end.
        at += dir.size();
    }
    return text;
}

// Whether `line` is one whole line of the output; a line that ends in "*" is one that starts
// with what comes before it (a time, a size that varies).
bool has_line(const std::string& out, const std::string& line) {
    // The empty check must come first, since back() on an empty string is undefined. A line of
    // just "*" leaves an empty start and so matches any output.
    if (!line.empty() && line.back() == '*') {
        const std::string start = line.substr(0, line.size() - 1);
        // The first line of the output has no newline before it, so the very beginning is compared
        // apart from the search for "\n" plus the start. An output shorter than the start simply
        // compares unequal.
        return out.compare(0, start.size(), start) == 0 ||
               out.find("\n" + start) != std::string::npos;
    }
    // The closing newline is part of the match, so "slot 1: done" is not found in "slot 1: done
    // twice", and a last line that was never ended does not count.
    return out.compare(0, line.size() + 1, line + "\n") == 0 ||
           out.find("\n" + line + "\n") != std::string::npos;
}

// One row of the tables below, filled by position, so the order of the fields is part of every
// row. The last two have defaults, which lets a row stop after `not_said`; a row that needs only
// `check` still has to write an empty `env` before it.
struct Outcome {
    // More than a label: a name that contains "reader_goes_away" makes the test run the program
    // through a shell pipe instead of directly.
    const char* what;
    std::function<void(const std::string& dir)> arrange;  // may be null
    // The first element only picks the binary and is not passed on: "usbcam" is the real tool, any
    // other word gets the simulator. "@" is expanded in the elements after it.
    std::vector<std::string> command;                     // "usbcam" or "usbcam-sim", its args
    int exit;
    // Each is looked for on its own in both streams. Neither the order of the lines nor the stream
    // they came from is checked.
    std::vector<std::string> lines;     // whole lines of stdout or stderr
    // Matched as plain substrings anywhere in the output, with no "*" form, so a short text such
    // as "--force" rules out every mention of it.
    std::vector<std::string> not_said;  // text found in neither
    // Each entry needs its "=", because the test splits there. "@" is not expanded in these.
    std::vector<std::string> env = {};  // NAME=VALUE for the run
    // Runs last, and runs even when the exit code or a line was wrong, because the expectations
    // before it do not end the test.
    std::function<void(const std::string& dir, const Result& r)> check = nullptr;
};
PRINTS_AS_WHAT(Outcome)

class Outcomes : public Cli, public ::testing::WithParamInterface<Outcome> {};

// Runs one row: arrange the folder, expand the arguments, set the environment, run the program,
// take the environment back, then compare exit code, lines and unwanted texts before the row's own
// check. The comparisons are EXPECTs, so a single run shows everything that differs, not just the
// first thing.
TEST_P(Outcomes, SayWhatHappenedAndExitByIt) {
    const Outcome& o = GetParam();
    const std::string dir = tmp_.path();
    if (o.arrange) {
        // A failed ASSERT inside `arrange` returns from that function only. The failure is
        // recorded, but the command below still runs on a half-made folder, so the first message
        // is the one to read.
        o.arrange(dir);
    }
    std::vector<std::string> args;
    for (size_t i = 1; i < o.command.size(); ++i) {
        args.push_back(at_dir(o.command[i], dir));
    }
    for (const std::string& e : o.env) {
        // The split is at the first "=", so a value may hold further ones: "A=b=c" sets A to
        // "b=c".
        const size_t eq = e.find('=');
        // This changes the environment of the test process itself, for the program started from it
        // to inherit; the last argument replaces a value that is already there.
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    const std::string bin = o.command[0] == "usbcam" ? USBCAM_BIN : USBCAM_SIM_BIN;
    Result r;
    if (std::string(o.what).find("reader_goes_away") != std::string::npos) {
        // Its standard output a pipe that `head` closes after 1000 bytes; the exit code is the
        // program's, printed by the shell.
        std::string line = "'" + bin + "'";
        // Single quotes keep the shell from touching spaces, "$" or "%" in an argument. An
        // argument of such a row must therefore hold no single quote of its own.
        for (const std::string& a : args) {
            line += " '" + a + "'";
        }
        // PIPESTATUS is bash's, hence not plain sh; `$?` would give the exit code of head. One BMP
        // frame is 54 + 320 * 240 * 3 = 230454 bytes, more than a pipe usually buffers, so the
        // program does meet the closed pipe. Death by SIGPIPE would be echoed as 141, not 0.
        r = run("/bin/bash", {"-c", line + " | head -c 1000 > /dev/null; echo ${PIPESTATUS[0]}"});
        EXPECT_EQ(r.out, "0\n") << "the program's exit code\n" << describe(r);
        EXPECT_EQ(r.err, "") << "nothing to say";
        // The "0" was the shell's echo, not the program's words, so it goes before the row's lines
        // and texts are looked for. r.code here is the shell's own, that of the echo, which is why
        // such a row expects exit 0.
        r.out.clear();
    } else {
        r = run(bin, args);
    }
    // All cases share one process, so a variable left set would reach every program run after this
    // one. It is cleared before the comparisons, so nothing in them or in `check` sees it.
    for (const std::string& e : o.env) {
        unsetenv(e.substr(0, e.find('=')).c_str());
    }
    EXPECT_EQ(r.code, o.exit) << describe(r);
    for (const std::string& line : o.lines) {
        // The streams are tried one after the other rather than joined, so a line cannot be pieced
        // together from the end of one and the start of the other.
        EXPECT_TRUE(has_line(r.out, at_dir(line, dir)) || has_line(r.err, at_dir(line, dir)))
            << "missing line: " << at_dir(line, dir) << "\n"
            << describe(r);
    }
    for (const std::string& text : o.not_said) {
        EXPECT_FALSE(contains(r.out + r.err, at_dir(text, dir))) << text << "\n" << describe(r);
    }
    if (o.check) {
        o.check(dir, r);
    }
}

// Firmware files: big.bin an upgrade for the first camera (2.1.0), other.bin for another model,
// old.bin older, same.bin its version, func.bin for another function number, notfw.jpg a JPEG.
void firmware_files(const std::string& dir) {
    // The arguments are model, version, function number and size. This file's 2.1.3 is above the
    // first camera's 2.1.0 but equal to the third's, so one run over all the cameras meets both
    // verdicts.
    rig::write_file(dir + "/big.bin", firmware("UCAM-S200", "2.1.3", 1, 40000));
    // The version is far above the camera's, so a refusal can come from the model alone and not
    // from the file being old.
    rig::write_file(dir + "/other.bin", firmware("UCAM-X999", "9.0.0", 1, 3000));
    rig::write_file(dir + "/old.bin", firmware("UCAM-S200", "2.0.0", 1, 3000));
    rig::write_file(dir + "/same.bin", firmware("UCAM-S200", "2.1.0", 1, 3000));
    // As with the other model, a newer version leaves the function number, 7 against the camera's
    // 1, as the only ground for refusing.
    rig::write_file(dir + "/func.bin", firmware("UCAM-S200", "3.0.0", 7, 3000));
    // Only the two bytes set below, the JPEG start marker, make this a JPEG. The filler is outside
    // ASCII, so whatever part is read as the model name is not text, which is the reason the
    // upgrade row expects to be told.
    std::vector<uint8_t> jpeg(3000, 0xA5);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    rig::write_file(dir + "/notfw.jpg", jpeg);
}

// The document's cameras by slot.
json camera_entry(const Result& r, int slot) {
    // The output is parsed afresh on each call, and the entry is returned as a copy. A slot that
    // is not in the document gives a null value.
    const json doc = parse_json(r);
    for (const json& c : doc["cameras"]) {
        // An entry without a "slot" reads as 0, which matches no camera because slots are numbered
        // from 1.
        if (c.value("slot", 0) == slot) {
            return c;
        }
    }
    return json();
}

// Shared by the rows that read text and the one that reads JSON, so the two forms must give the
// same reason word for word.
const std::string kNoAnswer =
    "the camera did not answer (-2): reply to command 147 timed out (LIBUSB_ERROR_TIMEOUT)";

// The number at the end of a fault moves the moment it strikes. With unplug:1 even the version is
// unread and shown as "-"; with unplug:3 the version is known but the camera cannot be opened;
// with unplug:4 the request of the check itself fails. Each must end as "verdict unknown" with
// exit 1. Exit 4 is for a file that is not firmware, where the fault lies with the file and not
// with a camera.
INSTANTIATE_TEST_SUITE_P(
    Upgrade, Outcomes,
    ::testing::Values(
        // 1: a camera whose check did not answer is unknown, never "no upgrade" and skipped.
        Outcome{
            "unanswered_check_is_unknown_across_cameras",
            firmware_files,
            {"usbcam", "--virtual", "3", "--virtual-fault", "1:silent:2", "upgrade", "all",
             "@/big.bin"},
            1,
            {"usbcam: slot 1: camera UCAM-S200 2.1.0: verdict unknown: " + kNoAnswer,
             "usbcam: left unchecked (no verdict, nothing pushed): slot 1"},
            {"slot 1: skipped", "slot 1: camera UCAM-S200 2.1.0: no upgrade", "pushed big.bin"}},
        Outcome{"unanswered_check_only",
                firmware_files,
                {"usbcam", "--virtual", "3", "--virtual-fault", "1:silent:2", "upgrade", "all",
                 "@/big.bin", "--check-only"},
                1,
                {"usbcam: slot 1: camera UCAM-S200 2.1.0: verdict unknown: " + kNoAnswer,
                 "usbcam: left unchecked (no verdict, nothing pushed): slot 1"},
                {"slot 1: camera UCAM-S200 2.1.0: no upgrade"}},
        Outcome{"unplugged_before_the_version",
                firmware_files,
                {"usbcam", "--virtual", "3", "--virtual-fault", "1:unplug:1", "upgrade", "all",
                 "@/big.bin", "--check-only"},
                1,
                {"usbcam: slot 1: camera UCAM-S200 -: verdict unknown: the request could not be "
                 "sent (-1): request of command 143 failed (LIBUSB_ERROR_NO_DEVICE)",
                 "usbcam: left unchecked (no verdict, nothing pushed): slot 1"},
                {}},
        Outcome{"unplugged_during_the_check",
                firmware_files,
                {"usbcam", "--virtual", "3", "--virtual-fault", "1:unplug:3", "upgrade", "all",
                 "@/big.bin", "--check-only"},
                1,
                {"usbcam: slot 1: camera UCAM-S200 2.1.0: verdict unknown: the camera could not "
                 "be opened (LIBUSB_ERROR_NO_DEVICE)"},
                {}},
        Outcome{"unplugged_inside_the_check",
                firmware_files,
                {"usbcam", "--virtual", "3", "--virtual-fault", "1:unplug:4", "upgrade", "all",
                 "@/big.bin", "--check-only"},
                1,
                {"usbcam: slot 1: camera UCAM-S200 2.1.0: verdict unknown: request of command "
                 "147 failed (LIBUSB_ERROR_NO_DEVICE)"},
                {}},
        Outcome{"one_unanswered_camera_is_not_invited_to_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "--virtual-fault", "1:silent:2", "upgrade", "1",
                 "@/big.bin"},
                1,
                {"usbcam: slot 1: camera UCAM-S200 2.1.0: verdict unknown: " + kNoAnswer},
                {"--force", "not pushed", "left unchecked"}},
        Outcome{"unknown_in_json",
                firmware_files,
                {"usbcam", "--json", "--virtual", "3", "--virtual-fault", "1:silent:2", "upgrade",
                 "all", "@/big.bin"},
                1,
                {},
                {},
                {},
                [](const std::string&, const Result& r) {
                    const json one = camera_entry(r, 1);
                    EXPECT_EQ(one.value("verdict", ""), "unknown") << r.out;
                    // The default is the opposite of what is expected, so a document that lacks
                    // the key fails here instead of passing by accident. The defaults around it
                    // are chosen in the same way.
                    EXPECT_EQ(one.value("pushed", true), false);
                    EXPECT_EQ(one.value("error", ""), kNoAnswer);
                    EXPECT_EQ(parse_json(r).value("exit_code", 0), 1);
                    // Slot 3 already runs 2.1.3, the version in big.bin. That it has a reason of
                    // its own shows the run went on past the camera that did not answer.
                    EXPECT_EQ(camera_entry(r, 3).value("reason", ""), "same version");
                }},
        // 5: --force is offered for the same version or an older one, and nothing else.
        Outcome{"wrong_model_says_so_and_offers_no_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "upgrade", "1", "@/other.bin"},
                1,
                {"slot 1: camera UCAM-S200 2.1.0: no upgrade (wrong model: the firmware is for "
                 "UCAM-X999)",
                 "usbcam: slot 1: not pushed: no upgrade (wrong model: the firmware is for "
                 "UCAM-X999)"},
                {"--force"}},
        Outcome{"wrong_function_number_says_so_and_offers_no_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "upgrade", "1", "@/func.bin"},
                1,
                {"usbcam: slot 1: not pushed: no upgrade (wrong function number: the firmware's "
                 "is 7, the camera's 1)"},
                {"--force"}},
        Outcome{"a_jpeg_is_no_firmware_and_gets_no_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "upgrade", "1", "@/notfw.jpg"},
                4,
                {"usbcam: @/notfw.jpg is not a firmware file: its model field is not text"},
                {"--force"}},
        Outcome{"same_version_offers_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "upgrade", "1", "@/same.bin"},
                1,
                {"usbcam: slot 1: not pushed: no upgrade (the same version); --force pushes it "
                 "anyway"},
                {}},
        Outcome{"older_offers_force",
                firmware_files,
                {"usbcam", "--virtual", "3", "upgrade", "1", "@/old.bin"},
                1,
                {"usbcam: slot 1: not pushed: downgrade (the firmware is older); --force pushes "
                 "it anyway"},
                {}}),
    rig::NamedByWhat());

// How many regular files lie under dir.
size_t files_in(const std::string& dir) {
    size_t n = 0;
    // With an error code given, a folder that does not exist is an empty walk and not an
    // exception, so a run that never made its folder counts as 0 files.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        // Folders are walked but not counted, so 100IMAGE with three pictures in it adds 3, not 4.
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

// A first pull of camera 2 into @/images, then its second image replaced by other bytes.
void pulled_then_changed(const std::string& dir) {
    // Three cameras are present, as in the rows that use this, so the second pull meets the same
    // camera and the same images as the first.
    const Result first = virt(3, {"pull", "2", dir + "/images"});
    ASSERT_EQ(first.code, 0) << describe(first);
    // These are 5 bytes where the camera's image has 3945, the two sizes the row's message must
    // name. Images 1 and 3 stay as pulled, so the next pull finds one file that differs between
    // two that match.
    rig::write_file(dir + "/images/100IMAGE/PIC_0002.JPG", {'j', 'u', 'n', 'k', '\n'});
}

// Exit codes tell the outcomes apart: 2 for arguments refused before any work, 4 when an image was
// not saved because a file holds its name, 1 when a range ran past the camera or a hook failed.
// Ranges are inclusive and cut at the camera's count: --from 2 --count 5 asks for images 2 to 2 +
// 5 - 1 = 6, the camera holds 3, so images 2 and 3 are pulled and the last line reads 2/2.
INSTANTIATE_TEST_SUITE_P(
    Pull, Outcomes,
    ::testing::Values(
        // 2: a pattern that cannot tell the cameras or the images apart is refused before
        // anything is sent; nothing is written and nothing cleaned.
        Outcome{"pattern_without_the_slot_is_refused_before_the_delete",
                nullptr,
                {"usbcam-sim", "--cameras", "2", "--images", "2", "--trace", "pull", "all",
                 "@/coll", "--filename", "%f", "--overwrite", "--delete-after"},
                2,
                {"usbcam-sim: --filename '%f' cannot tell the 2 cameras' images apart: add %s "
                 "(the slot) or %C (the running count)"},
                {"cleaned"},
                {},
                [](const std::string& dir, const Result& r) {
                    // The whole case folder is counted, not just @/coll, so a file written
                    // anywhere in it is noticed.
                    EXPECT_EQ(files_in(dir), 0u);
                    for (int cam = 1; cam <= 2; ++cam) {
                        // A run refused before it sent anything has an empty trace, and the loop
                        // then has nothing to object to. What must not appear is a clean on either
                        // camera.
                        for (const std::string& t : trace_of(r, cam)) {
                            EXPECT_FALSE(contains(t, "clean")) << t;
                        }
                    }
                }},
        Outcome{"time_named_capture_of_three_cameras_is_refused",
                nullptr,
                {"usbcam-sim", "--cameras", "3", "capture", "all", "--download", "@/tl",
                 "--filename", "%Y%m%D-%H%M%S.jpg"},
                2,
                {"usbcam-sim: --filename '%Y%m%D-%H%M%S.jpg' cannot tell the 3 cameras' images "
                 "apart: add %s (the slot) or %C (the running count)"},
                {"triggered", "already there"}},
        Outcome{"folder_and_file_of_two_cameras_is_refused",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1,3", "@/d", "--filename", "%d/%f"},
                2,
                {"usbcam: --filename '%d/%f' cannot tell the 2 cameras' images apart: add %s "
                 "(the slot) or %C (the running count)"},
                {}},
        Outcome{"pattern_without_the_image_is_refused",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/d", "--filename", "%s-%d.jpg"},
                2,
                {"usbcam: --filename '%s-%d.jpg' cannot tell a camera's images apart: add %n "
                 "(the camera's number), %f (its file name) or %C (the running count)"},
                {}},
        Outcome{"a_pattern_for_one_image_a_camera_is_fine",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "all", "@/d", "--filename", "%s.jpg",
                 "--count", "1"},
                0,
                {"pulled 3 images (11.6 KiB) from 3 cameras into @/d in *"},
                {}},
        // A camera whose folders number their pictures from 1 again: the second PIC_0001.JPG
        // maps to the first one's file. It is not saved, never replaces the file of this run
        // (not even with --overwrite), and stays on its camera.
        Outcome{"a_second_image_for_a_file_of_the_run_is_not_saved_nor_cleaned",
                nullptr,
                {"usbcam-sim", "--images", "102", "--restart-numbers", "--trace", "pull", "1",
                 "@/rn", "--filename", "%f", "--overwrite", "--delete-after"},
                4,
                {"usbcam-sim: slot 1 101IMAGE/PIC_0001.JPG maps to @/rn/PIC_0001.JPG, the file "
                 "slot 1 100IMAGE/PIC_0001.JPG was saved to in this run: not saved, not cleaned "
                 "from the camera",
                 "slot 1: 101/102 PIC_0001.JPG (not saved: a file of this run has that name)",
                 "slot 1: cleaned 100 images from the camera", "pulled 100 images (*"},
                {},
                {},
                [](const std::string& dir, const Result& r) {
                    // The comment inside the JPEG says which image the file really holds. Were
                    // image 101 to replace it under --overwrite, the name would be the same and
                    // only this would show it.
                    const JpegInfo first = jpeg_info(bytes_of(dir + "/rn/PIC_0001.JPG"));
                    EXPECT_EQ(first.comment, "usbcam-sim camera 1 image 1");
                    // The first folder takes 100 of the 102 images, so numbers 101 and 102 are the
                    // ones that fall on names already used. Neither number may turn up in this
                    // trace line, as neither image was saved.
                    for (const std::string& t : trace_of(r, 1)) {
                        EXPECT_NE(t, "set 20 value 101");
                        EXPECT_NE(t, "set 20 value 102");
                    }
                    // 102 images less the two whose names were taken leaves 100 files, the same
                    // number the run reports as pulled and as cleaned.
                    EXPECT_EQ(files_in(dir + "/rn"), 100u);
                }},
        // 3: each file's status, and totals that add up.
        Outcome{"a_file_that_differs_is_kept_not_skipped",
                pulled_then_changed,
                {"usbcam", "--virtual", "3", "pull", "2", "@/images"},
                4,
                {"slot 2: 1/3 PIC_0001.JPG (same: already there)",
                 "slot 2: 2/3 PIC_0002.JPG (kept: a different file is there; --overwrite "
                 "replaces it)",
                 "slot 2: 3/3 PIC_0003.JPG (same: already there)",
                 "usbcam: @/images/100IMAGE/PIC_0002.JPG exists and differs (5 bytes, the "
                 "camera's 3945); it is left as it is (--overwrite replaces it)"},
                {"already there, skipped"}},
        Outcome{"statuses_and_totals_in_json",
                pulled_then_changed,
                {"usbcam", "--json", "--virtual", "3", "pull", "2", "@/images"},
                4,
                {},
                {},
                {},
                [](const std::string&, const Result& r) {
                    const json doc = parse_json(r);
                    std::vector<std::string> statuses;
                    // The entry is held in a variable because camera_entry returns a copy. Looping
                    // straight over `camera_entry(r, 2)["files"]` would walk into a temporary that
                    // may already be gone.
                    const json two = camera_entry(r, 2);
                    for (const json& f : two["files"]) {
                        statuses.push_back(f.value("status", ""));
                    }
                    EXPECT_EQ(statuses, (std::vector<std::string>{"same", "kept", "same"}));
                    // -1 is a value no count can have. With 0 as the default, a missing "pulled"
                    // would pass for the 0 expected here.
                    EXPECT_EQ(doc.value("pulled", -1), 0);
                    EXPECT_EQ(doc.value("same", -1), 2);
                    EXPECT_EQ(doc.value("kept", -1), 1);
                    // Skipped covers every image that was not written: 2 the same plus 1 kept
                    // makes 3, all the camera's images, with 0 pulled.
                    EXPECT_EQ(doc.value("skipped", -1), 3) << "the totals add up";
                }},
        Outcome{"overwrite_replaces_what_was_there_before_the_run",
                pulled_then_changed,
                {"usbcam", "--virtual", "3", "pull", "2", "@/images", "--overwrite"},
                0,
                {"slot 2: 2/3 PIC_0002.JPG (3.9 KiB)",
                 "pulled 3 images (11.6 KiB) from slot 2 into @/images in *"},
                {}},
        // 9: a range stops at the camera's count and says so.
        Outcome{"to_past_the_end_stops_at_the_count",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/c0", "--to", "10"},
                1,
                {"usbcam: slot 1: images 1 to 10 asked for, the camera holds 3",
                 "slot 1: 3/3 PIC_0003.JPG (3.9 KiB)"},
                {"slot 1: 4/"},
                {},
                [](const std::string& dir, const Result&) { EXPECT_EQ(files_in(dir), 3u); }},
        Outcome{"from_and_count_past_the_end_does_not_wrap",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/c0", "--from", "2", "--count", "5"},
                1,
                {"usbcam: slot 1: images 2 to 6 asked for, the camera holds 3",
                 "slot 1: 2/2 PIC_0003.JPG (3.9 KiB)"},
                {"PIC_0001"}},
        Outcome{"from_past_the_end_pulls_nothing_and_fails",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/c0", "--from", "5"},
                1,
                {"usbcam: slot 1: images from 5 on asked for, the camera holds 3"},
                {}},
        Outcome{"an_empty_camera_is_a_note",
                nullptr,
                {"usbcam-sim", "--images", "0", "pull", "1", "@/c0"},
                0,
                {"slot 1: no images to pull (the camera holds 0)"},
                {}},
        Outcome{"to_and_count_contradict",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/c0", "--to", "2", "--count", "1"},
                2,
                {"usbcam: --to 2 and --count 1 both say where the range ends: give one of them"},
                {}},
        Outcome{"count_zero_is_empty",
                nullptr,
                {"usbcam", "--virtual", "3", "pull", "1", "@/c0", "--count", "0"},
                2,
                {"usbcam: --count 0 asks for no image"},
                {}},
        // 17: what --delete-after cleaned, in text and JSON, for capture as for pull.
        Outcome{
            "capture_says_what_it_cleaned",
            nullptr,
            {"usbcam-sim", "--cameras", "2", "capture", "all", "--download", "@/tl",
             "--delete-after"},
            0,
            {"slot 1: cleaned 1 image from the camera", "slot 2: cleaned 1 image from the camera"},
            {}},
        Outcome{"pull_json_has_what_was_cleaned",
                nullptr,
                {"usbcam-sim", "--json", "--cameras", "2", "--images", "2", "pull", "all", "@/p",
                 "--delete-after"},
                0,
                {},
                {},
                {},
                [](const std::string&, const Result& r) {
                    // The count belongs to each camera: two images on each of two cameras must
                    // read 2 and 2, not 4 on either.
                    EXPECT_EQ(camera_entry(r, 1).value("cleaned", -1), 2) << r.out;
                    EXPECT_EQ(camera_entry(r, 2).value("cleaned", -1), 2) << r.out;
                }},
        // 18: a failing hook stops the run; the summary counts what happened.
        Outcome{"failing_hook_summary_counts_what_happened",
                nullptr,
                {"usbcam", "--virtual", "2", "pull", "all", "@/h", "--hook", "exit 3", "--serial"},
                1,
                {"usbcam: the hook failed for @/h/slot1/100IMAGE/PIC_0001.JPG (exit 3); "
                 "--hook-keep-going goes on after it",
                 "pulled 1 image (3.9 KiB) from slot 1 into @/h in *"},
                {"from 2 cameras"},
                {},
                [](const std::string& dir, const Result&) { EXPECT_EQ(files_in(dir + "/h"), 1u); }},
        // 19: with a thread per camera the failing hook ends every camera's downloads: none
        // goes past the image it was saving.
        Outcome{"failing_hook_ends_every_cameras_thread",
                nullptr,
                {"usbcam", "--virtual", "2", "pull", "all", "@/h", "--hook", "exit 3"},
                1,
                {"pulled *"},
                {"PIC_0002"},
                {},
                [](const std::string& dir, const Result& r) {
                    // Which thread is further along when the first hook fails is not fixed, so the
                    // count is a range. At least the image whose hook failed is there, and with
                    // each of the two cameras stopping at the image it was saving there are at
                    // most two.
                    const size_t files = files_in(dir + "/h");
                    EXPECT_GE(files, 1u);
                    EXPECT_LE(files, 2u);
                    // The path is left out of the text because either camera's hook may be the one
                    // that is reported.
                    EXPECT_TRUE(contains(r.err, "(exit 3); --hook-keep-going goes on after it"))
                        << r.err;
                    EXPECT_TRUE(contains(r.out, " from 2 cameras into ")) << r.out;
                }}),
    rig::NamedByWhat());

// Whether every pixel of the BMP's top-down rectangle is grey (its three bytes equal).
bool all_grey(const Bmp& b, int x0, int y0, int x1, int y1) {
    // BMP rows are padded to a multiple of 4 bytes. A width of 5 gives 15 bytes of pixels and a
    // stride of 16; a width of 684 gives 2052, which needs no padding.
    const size_t stride = (static_cast<size_t>(b.width) * 3 + 3) / 4 * 4;
    // The right and bottom edges are excluded, so 4 to 324 is 320 columns. An empty rectangle
    // counts as grey, and the corners are not checked against the image, so the caller must keep
    // them inside it.
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Rows are stored bottom first, so top-down row y is stored row height - 1 - y: in a
            // picture 240 high, y 0 is the last row in the data.
            const uint8_t* px = &b.pixels[static_cast<size_t>(b.height - 1 - y) * stride + x * 3];
            if (px[0] != px[1] || px[1] != px[2]) {
                return false;
            }
        }
    }
    return true;
}

// The camera answers two requests and then falls silent, so two of the four frames are missing.
// The run exits 1 for that, yet still writes the mosaic, which is what the check below opens.
INSTANTIATE_TEST_SUITE_P(
    Liveview, Outcomes,
    ::testing::Values(
        // 19: a camera that stops answering is greyed in the mosaic, with "NO SIGNAL".
        Outcome{"a_silent_camera_is_greyed_in_the_mosaic",
                nullptr,
                {"usbcam", "--virtual", "2", "--virtual-fault", "2:silent:2", "liveview", "all",
                 "-o", "@/x.bmp", "--frames", "4"},
                1,
                {"usbcam: slot 2: 2 of 4 requests brought no frame: reply to command 136 timed "
                 "out (LIBUSB_ERROR_TIMEOUT)"},
                {},
                {},
                [](const std::string& dir, const Result&) {
                    const Bmp b = read_bmp(dir + "/x.bmp");
                    // A fatal check, because the code below indexes straight into the pixels and
                    // must not do so on a file that could not be read.
                    ASSERT_TRUE(b.ok);
                    // The wider camera, 336, sets the size of both tiles: 2 * 336 + 3 gaps of 4 =
                    // 684. The fixed coordinates below hold for this width only.
                    ASSERT_EQ(b.width, 684);
                    // Below the labels: slot 1's tile in colour, slot 2's grey.
                    EXPECT_FALSE(all_grey(b, 4, 60, 324, 240));
                    // Slot 2's tile begins at x = 4 + 336 + 4 = 344, so this rectangle also takes
                    // in the background beside slot 1's narrower frame and the gap between the
                    // tiles, which have to be grey too.
                    EXPECT_TRUE(all_grey(b, 328, 60, 648, 240));
                    // "NO SIGNAL" under slot 2's label: white glyph pixels on black.
                    bool white = false;
                    // No padding is added here because 684 * 3 = 2052 is already a multiple of 4,
                    // which the width check above guarantees.
                    const size_t stride = static_cast<size_t>(b.width) * 3;
                    for (int y = 4 + 20; y < 4 + 38; ++y) {
                        const uint8_t* px =
                            &b.pixels[static_cast<size_t>(b.height - 1 - y) * stride + 330 * 3];
                        // Columns 330 to 429 are searched, and the scan ends at the first hit.
                        // Reading one byte of the three is enough for a glyph that is white on
                        // black.
                        for (int x = 0; x < 100 && !white; ++x) {
                            white = px[x * 3] == 0xFF;
                        }
                    }
                    EXPECT_TRUE(white) << "no NO SIGNAL label";
                }}),
    rig::NamedByWhat());

// A refusal for want of consent exits 2, and its empty trace shows the camera was not even
// contacted. The two scan rows hold the simulator and the library's own virtual cameras to the
// same model and version for slot 5, while the figures after them differ. The bad variable comes
// last and exits 1, with no mention of USB trouble that would point to the wrong cause.
INSTANTIATE_TEST_SUITE_P(
    Program, Outcomes,
    ::testing::Values(
        // 6: what destroys a camera's images needs consent; off a terminal, --yes.
        Outcome{"format_off_a_terminal_needs_yes",
                nullptr,
                {"usbcam-sim", "--trace", "format", "1"},
                2,
                {"usbcam-sim: nothing formatted: format the card (every image goes) of slot 1 "
                 "needs --yes when no terminal can ask (--yes formats without asking)"},
                {"format card: done"},
                {},
                [](const std::string&, const Result& r) { EXPECT_TRUE(trace_of(r, 1).empty()); }},
        Outcome{"clean_of_one_image_off_a_terminal_needs_yes",
                nullptr,
                {"usbcam-sim", "--trace", "clean", "1", "--image", "2"},
                2,
                {"usbcam-sim: nothing cleaned: clean image 2 of slot 1 needs --yes when no "
                 "terminal can ask (--yes cleans without asking)"},
                {},
                {},
                [](const std::string&, const Result& r) { EXPECT_TRUE(trace_of(r, 1).empty()); }},
        Outcome{"format_with_yes",
                nullptr,
                {"usbcam-sim", "format", "1", "--yes"},
                0,
                {"slot 1: format card: done"},
                {}},
        // 21: the small ones.
        Outcome{"a_fault_without_virtual_cameras_names_the_option",
                nullptr,
                {"usbcam", "--virtual-fault", "1:silent", "scan"},
                2,
                {"usbcam: --virtual-fault requires --virtual"},
                {}},
        Outcome{
            "an_interval_that_is_no_number_says_so",
            nullptr,
            {"usbcam", "--virtual", "1", "capture", "1", "--download", "@/x", "--interval", "abc"},
            2,
            {"usbcam: --interval: 'abc' is not a number of seconds from 0 to 86400"},
            {"000000"}},
        Outcome{"liveview_makes_the_folder_of_its_file",
                nullptr,
                {"usbcam", "--virtual", "1", "liveview", "1", "-o", "@/nodir/x.png"},
                0,
                {"slot 1: 1 frame of 320x240 in *"},
                {},
                {},
                [](const std::string& dir, const Result&) {
                    // Nothing arranges this folder beforehand, so the file can be there only if
                    // the command made the folder itself.
                    EXPECT_TRUE(rig::file_exists(dir + "/nodir/x.png"));
                }},
        Outcome{"fps_is_the_rate_asked_for",
                nullptr,
                {"usbcam", "--virtual", "1", "liveview", "1", "-o", "@/f.bmp", "--frames", "3",
                 "--fps", "2"},
                0,
                {},
                {},
                {},
                [](const std::string&, const Result& r) {
                    // At 2 a second, three frames fall at 0, 0.5 and 1.0 s. Dividing the 3 frames
                    // by that one second would print 3.0; the rate has to come out as the one
                    // asked for.
                    EXPECT_TRUE(contains(r.out, "(2.0 fps)")) << r.out;
                }},
        Outcome{"a_stream_whose_reader_goes_away_ends_quietly",
                nullptr,
                {"usbcam-sim", "--cameras", "1", "liveview", "1", "--stdout", "--frames", "200",
                 "--format", "bmp"},
                0,
                {},
                {},
                {},
                nullptr},
        Outcome{"one_set_of_versions_for_both_kinds_of_virtual_camera",
                nullptr,
                {"usbcam-sim", "--cameras", "5", "scan"},
                0,
                {"5     UCAM-S200  2.1.1    6       1994"},
                {}},
        Outcome{"the_library_s_virtual_cameras_have_the_same",
                nullptr,
                {"usbcam", "--virtual", "5", "scan"},
                0,
                {"5     UCAM-S200  2.1.1    3       1997"},
                {}},
        Outcome{"usbcam_sim_offers_no_library_virtual_cameras",
                nullptr,
                {"usbcam-sim", "--help"},
                0,
                {},
                {"--virtual"}},
        // 13: a file that is not what it must be is exit 4, as for upgrade.
        Outcome{"header_of_no_package_is_a_host_file_failure",
                firmware_files,
                {"usbcam", "header", "@/notfw.jpg"},
                4,
                {"usbcam: @/notfw.jpg: not an image package (no CB CB CB CB magic)"},
                {}},
        // 14: only what is wrong with the variable.
        Outcome{"unusable_virtual_camera_count",
                nullptr,
                {"usbcam", "scan"},
                1,
                {"usbcam: USB_CAM_VIRTUAL_CAMERAS=9: not a count of 0 to 5"},
                {"libusb", "cannot start USB"},
                {"USB_CAM_VIRTUAL_CAMERAS=9"}}),
    rig::NamedByWhat());

// 21: on a 50-column terminal the push's bar shrinks and the byte counts stay on the line.
TEST_F(Cli, PushBarKeepsTheCountsOnANarrowTerminal) {
    // 40000 bytes are 39.06 KiB, printed as 39.1, the figure expected on both sides of the
    // finished line.
    rig::write_file(tmp_.file("fw.bin"), firmware("UCAM-S200", "2.1.3", 1, 40000));
    const Result r = on_terminal({"upgrade", "1", tmp_.file("fw.bin")}, 50);
    ASSERT_EQ(r.code, 0) << describe(r);
    // The bracket is the end of the bar, so this requires the bar, the percentage and both counts
    // to stand together on one line when the push is complete.
    EXPECT_TRUE(contains(r.out, "] 100%  39.1 KiB of 39.1 KiB")) << r.out;
    for (const std::string& line : drawn_lines(r.out)) {
        // Strictly less than the width, so at most 49: a line that fills the last column can wrap,
        // and a carriage return then goes back only to the start of the wrapped row. Every redraw
        // is checked, not just the final one.
        EXPECT_LT(line.size(), 50u) << line;
    }
}

}  // namespace
}  // namespace cli_test
