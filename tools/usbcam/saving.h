// Downloaded images as host files, for pull and capture --download: the camera's next image
// fetched as a package, its host name made from a pattern, an existing file left as it is (the
// same, or kept) unless --overwrite, the file written whole (a temporary file synced, then
// renamed) and read back, and the hook run on it. No file written in a run is ever replaced in
// the same run: a second image whose name maps to it is a failure for that image.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands.h"

namespace usbcam {

// One image as the camera sent it; the bytes stay in the buffer it was fetched into.
struct Download {
    std::string camera_name;  // "100IMAGE/PIC_0001.JPG", as the package names it
    std::string folder;       // "100IMAGE" ("" when the name has none)
    std::string file;         // "PIC_0001.JPG"
    const unsigned char* package = nullptr;
    size_t package_size = 0;  // header and image
    const unsigned char* image = nullptr;
    size_t image_size = 0;
};

// The camera's next image. result > 0: it arrived (`image`); 0: the camera sent none and
// `error.message` holds the library's reason when that is a failure (empty when the camera
// holds no image); < 0: a failure (`error`).
struct Fetched {
    int result = 0;
    LibraryFailure error = {kExitOk, ""};
    Download image;
};
Fetched fetch_next(int slot, std::vector<unsigned char>& buf);

// "DIR" made absolute against the working directory, without a trailing slash.
std::string absolute_dir(const std::string& dir);

class Saver {
  public:
    // dir: absolute. per_camera: the default names go into a slotN folder of their own.
    Saver(Context& ctx, const SaveOptions& options, std::string dir, bool per_camera);

    enum class Outcome {
        Written,   // a new file, or (--overwrite) one that was there before the run, replaced
        Same,      // an identical file was there already: left as it is
        Kept,      // a different file was there before the run: left as it is
        Collided,  // a file written earlier in this run has that name: not saved, a failure
    };
    // "written", "same", "kept", "not saved": the file's status in text and JSON.
    static const char* status_word(Outcome o);
    struct Saved {
        Outcome outcome;
        std::string path;  // absolute
        uint64_t bytes;    // written to the host
        // Written, synced, and read back to the same size and SHA-256: the image may be
        // cleaned from its camera (--delete-after).
        bool verified = false;
        // The hook failed and the run is not to go on (the file is written all the same).
        bool stop = false;
        int stop_code = 0;
        std::string stop_message;
    };

    // Refuses (Failure, kExitUsage) before anything is sent a --filename pattern that cannot
    // tell the chosen cameras apart (several of them and no %s or %C), or one camera's images
    // apart (several images and no %n, %f or %C).
    void check_pattern(size_t cameras, bool several_images) const;

    // Saves one image; `seq` numbers it in the run (%C, and the package names). Throws Failure
    // (kExitHostFile) when the file cannot be written: the path and the system's reason. Safe to
    // call from one thread per camera: an image whose path another thread is saving waits for
    // that save and is then judged as it would be after it (a file of this run: not saved).
    Saved save(int slot, const Download& d, int seq);

    bool skip_existing() const { return options_.skip_existing; }

    // The host name of an image under dir, by the pattern or the mode's own naming.
    std::string relative_name(int slot, const Download& d, int seq) const;

  private:
    void run_hook(int slot, const Download& d, const std::string& path);

    Context& ctx_;
    SaveOptions options_;
    std::string dir_;
    bool per_camera_;
    std::mutex lock_;
    std::condition_variable settled_;  // a path left busy_
    // path -> the image saved to it in this run (guarded by lock_)
    std::map<std::string, std::string> written_;
    std::set<std::string> busy_;  // paths being saved now (guarded by lock_)
};

// The images of one camera written in a run, cleaned from it afterwards with --delete-after:
// the highest index first, so the indices still to clean do not move. Returns the count cleaned.
int clean_written(Context& ctx, int slot, std::vector<int> indices);

}  // namespace usbcam
