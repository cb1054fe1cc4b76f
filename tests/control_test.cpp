// The one-command exports: every control command and status query against a virtual camera.
// The faults hunted: a wrong code, value word or payload byte on the wire; a failure reported as
// success (or the reverse, for the exports that always return 0); slot 0 and out-of-range slots
// handled like real ones; an out-value overwritten by a failed query; a string answer copied past
// 64 bytes or without its terminator; and a two-exchange export torn by another thread.
#include <cstring>
#include <functional>
#include <thread>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using sim::Fault;
using sim::XferStatus;

// One command block the camera should receive. The magic numbers, direction and length are not
// listed here, because the test that compares the blocks checks them the same way for each row.
struct Req {
    int command;
    int value;
    std::vector<uint8_t> payload;  // the first bytes; the rest of the 64 must be zero
};

// Whether the export's result tells the outcome, or is 0 whatever happened (kept for existing
// host programs).
enum class Outcome { Reported, AlwaysZero };
// What the export does for slot 0: sends as for any slot, or sends nothing and returns 0.
enum class Slot0 { Sends, SendsNothing };

// One row drives five tests, so call takes the slot as its argument and the same export can be
// aimed at a real camera, slot 0 or a slot with no camera. The wire list must not be empty, since
// dir() reads its front, and a row must not mix set and get commands, since that one front entry
// decides the direction expected of the whole row.
struct ExportCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::function<int(int slot)> call;
    std::vector<Req> wire;  // what an answering camera receives, in order
    Outcome outcome;
    Slot0 slot0;
};
// GoogleTest finds this overload by argument type and uses it in failure messages; without it the
// row would be dumped as raw bytes.
void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

// Getters send the caller's int; each call hands in 12345 and expects it on the wire.
int in_value() {
    return 12345;
}

// Only the result code is passed on. What the query stored in v is dropped here; the Control tests
// check the out-values.
int num(int (*fn)(int, int*), int slot) {
    int v = in_value();
    return fn(slot, &v);
}

// The buffer has the full size a string query may fill, and its content is dropped, so a row sees
// only the result code.
int text(int (*fn)(int, char*), int slot) {
    char buf[USB_CAM_NAME_SIZE];
    return fn(slot, buf);
}

// The table is built on the first call and kept for the rest of the run, so the reference stays
// valid and nothing depends on the order in which static objects are set up.
const std::vector<ExportCase>& cases() {
    // Negative arguments such as -20 and -8 show that the sign survives the trip. Payload numbers
    // go low byte first: in the prepare_img row 513 is 0x0201 and is expected as 01 02 00 00,
    // while -1 fills only the next three bytes and the eighth stays zero. Rows with two blocks
    // also fix the order in which the exchanges run.
    static const std::vector<ExportCase> all = {
        {"capture",
         [](int s) { return usb_cam_set_capture(s); },
         {{1, 0, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"exposure_param",
         [](int s) { return usb_cam_set_exposure_param(s, 1500, -20); },
         {{3, 1500, {}}, {4, -20, {}}},
         Outcome::AlwaysZero,
         Slot0::SendsNothing},
        {"format_card",
         [](int s) { return usb_cam_set_format_card(s); },
         {{24, 1, {}}},
         Outcome::Reported,
         Slot0::SendsNothing},
        {"shut_down",
         [](int s) { return usb_cam_set_shut_down(s); },
         {{15, 0, {}}},
         Outcome::AlwaysZero,
         Slot0::Sends},
        {"reboot",
         [](int s) { return usb_cam_set_reboot(s); },
         {{22, 0, {}}},
         Outcome::AlwaysZero,
         Slot0::Sends},
        {"prepare_img",
         [](int s) { return usb_cam_set_prepare_img(s, 7, 513, -1); },
         {{26, 7, {}}, {16, 7, {0x01, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}}},
         Outcome::Reported,
         Slot0::Sends},
        {"clean_img_all",
         [](int s) { return usb_cam_set_clean_img_all(s); },
         {{20, 0, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"clean_img",
         [](int s) { return usb_cam_set_clean_img(s, 12); },
         {{20, 12, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"clean_img_idx_cnt",
         [](int s) { return usb_cam_set_clean_img_idx_cnt(s, 5, 3); },
         {{20, 0, {5, 0, 0, 0, 3, 0, 0, 0}}},
         Outcome::Reported,
         Slot0::Sends},
        {"host_link",
         [](int s) { return usb_cam_set_host_link(s, -8); },
         {{25, -8, {}}},
         Outcome::Reported,
         Slot0::SendsNothing},
        {"msh_param",
         [](int s) { return usb_cam_set_msh_param(s, 31); },
         {{27, 31, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"msh_save",
         [](int s) { return usb_cam_set_msh_save(s, 32); },
         {{28, 32, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"msh_cnt",
         [](int s) { return usb_cam_set_msh_cnt(s, 33); },
         {{30, 33, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"img_cnt",
         [](int s) { return num(usb_cam_get_img_cnt, s); },
         {{145, 12345, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"free_pic_cnt",
         [](int s) { return num(usb_cam_get_free_pic_cnt, s); },
         {{152, 12345, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"img_ready",
         [](int s) { return num(usb_cam_get_img_ready, s); },
         {{144, 12345, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"cam_type",
         [](int s) { return num(usb_cam_get_cam_type, s); },
         {{147, 12345, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"msh_cnt_get",
         [](int s) { return num(usb_cam_get_msh_cnt, s); },
         {{148, 12345, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"exposure_get",
         [](int s) {
             // Two different start values show which pointer feeds which command: 111 must travel
             // with 150 and 222 with 151.
             int a = 111, b = 222;
             return usb_cam_get_exposure_param(s, &a, &b);
         },
         {{150, 111, {}}, {151, 222, {}}},
         Outcome::AlwaysZero,
         Slot0::SendsNothing},
        {"dev_ver",
         [](int s) { return text(usb_cam_get_dev_ver, s); },
         {{143, 0, {}}},
         Outcome::Reported,
         Slot0::Sends},
        {"model",
         [](int s) { return text(usb_cam_get_model, s); },
         {{135, 0, {}}},
         Outcome::Reported,
         Slot0::Sends},
    };
    return all;
}

// Runs the table's rows one by one against camera 1. Camera 2 is there as a witness: it must get
// none of camera 1's commands and must go on working when camera 1 is gone.
class OneCommand : public rig::Rig, public ::testing::WithParamInterface<ExportCase> {
  protected:
    void SetUp() override {
        add_camera(1);
        add_camera(2);
        start_and_scan();
        // Drops what the scan itself left in the records; the tests compare complete request lists
        // and expect an open count of 0.
        clear_records();
    }
    sim::VirtualCamera& one() { return cam(1); }
    // Turns the code a failure would give into the code this export really returns. For example
    // expected(-99) is -99 for capture but 0 for reboot.
    int expected(int when_real) const {
        return GetParam().outcome == Outcome::AlwaysZero ? 0 : when_real;
    }
    // In this table the set commands end at 30 and the queries begin at 135, so the number alone
    // tells the direction. A new row has to fit that split.
    int dir() const { return GetParam().wire.front().command >= 135 ? CMD_DIR_GET : CMD_DIR_SET; }
};

TEST_P(OneCommand, AnsweringCameraReceivesExactlyTheseBlocks) {
    const ExportCase& c = GetParam();
    EXPECT_EQ(c.call(1), 0);
    const auto reqs = one().requests();
    // Stops the test on a different count, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(reqs.size(), c.wire.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].head_magic, CMD_HEAD_MAGIC);
        EXPECT_EQ(reqs[i].direction, dir());
        EXPECT_EQ(reqs[i].command, c.wire[i].command);
        EXPECT_EQ(reqs[i].value, c.wire[i].value);
        EXPECT_EQ(reqs[i].length, 64);
        // The expected bytes are padded with zeros to the full 64, so a stray byte after the
        // listed ones fails the comparison too.
        std::vector<uint8_t> payload = c.wire[i].payload;
        payload.resize(64, 0);
        EXPECT_EQ(std::vector<uint8_t>(reqs[i].payload, reqs[i].payload + 64), payload);
        EXPECT_EQ(reqs[i].tail_magic, CMD_TAIL_MAGIC);
    }
    EXPECT_TRUE(cam(2).requests().empty());
}

TEST_P(OneCommand, SendFailure) {
    // The fault is repeated so that an export with two exchanges cannot meet it in the first and
    // then succeed with the second.
    one().inject(Fault::request_write(XferStatus::Stall).repeat(-1));
    EXPECT_EQ(GetParam().call(1), expected(-1));
}

TEST_P(OneCommand, MissingReply) {
    // Here the request gets through and only the answer is lost, which has its own code, -2
    // instead of -1.
    one().inject(Fault::reply(XferStatus::Stall).repeat(-1));
    EXPECT_EQ(GetParam().call(1), expected(-2));
}

TEST_P(OneCommand, SlotZero) {
    const ExportCase& c = GetParam();
    // Three outcomes meet here: 0 for rows that send nothing, -99 for rows that report their
    // outcome, and 0 again for shut_down and reboot, which try to send but hide the failure.
    EXPECT_EQ(c.call(0), (c.slot0 == Slot0::SendsNothing) ? 0 : expected(-99));
    settle();
    for (auto& cam : cameras_) {
        EXPECT_EQ(cam->counters().opens, 0);
    }
}

TEST_P(OneCommand, SlotsThatNameNoCamera) {
    // The table is copied first and compared at the end, so a write made through a bad index would
    // show even when the result code is right.
    const auto before = LibraryTestAccess::slot_table();
    for (int slot : {6, -1, 3}) {  // 3: in range but empty after the scan
        EXPECT_EQ(GetParam().call(slot), expected(-99)) << slot;
    }
    EXPECT_EQ(LibraryTestAccess::slot_table(), before);
}

// The first call fails in the open and clears the slot, so the second fails before it reaches
// libusb and prints nothing. Rows with two exchanges must also print a single line, because their
// second exchange already finds the slot empty.
TEST_P(OneCommand, UnpluggedCameraFailsLoudlyOnceThenSilently) {
    bus_->unplug(one());
    usb_cam_set_debug_level(1);
    std::string out = capture_stdout([&] { EXPECT_EQ(GetParam().call(1), expected(-99)); });
    EXPECT_EQ(out, "libusb_open fail, return (-4)\n");
    out = capture_stdout([&] { EXPECT_EQ(GetParam().call(1), expected(-99)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(GetParam().call(2), 0);  // the other camera is unaffected
}

INSTANTIATE_TEST_SUITE_P(Exports, OneCommand, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class Control : public rig::Rig {
  protected:
    void SetUp() override {
        add_camera(1);
        add_camera(2);
        start_and_scan();
        clear_records();
    }
};

TEST_F(Control, SetValuesReadBack) {
    // Both values go through the camera and back, so a swapped pair or a lost sign would show.
    // Camera 2 is asked as well, to prove the number was stored for one camera only.
    EXPECT_EQ(usb_cam_set_exposure_param(1, 1500, -20), 0);
    EXPECT_EQ(usb_cam_set_msh_cnt(1, 9), 0);
    int e1 = 0, e2 = 0, msh = 0;
    EXPECT_EQ(usb_cam_get_exposure_param(1, &e1, &e2), 0);
    EXPECT_EQ(usb_cam_get_msh_cnt(1, &msh), 0);
    EXPECT_EQ(e1, 1500);
    EXPECT_EQ(e2, -20);
    EXPECT_EQ(msh, 9);
    int other = 0;
    EXPECT_EQ(usb_cam_get_msh_cnt(2, &other), 0);
    EXPECT_NE(other, 9);
}

TEST_F(Control, FailedQueriesKeepTheCallersValues) {
    cam(1).set_number(CMD_GET_IMG_CNT, 4);
    // One injected stall is used up by one exchange: the first query returns -2 and leaves 12345
    // alone, and the same query then succeeds and stores 4.
    cam(1).inject(Fault::reply(XferStatus::Stall));
    int value = 12345;
    EXPECT_EQ(usb_cam_get_img_cnt(1, &value), -2);
    EXPECT_EQ(value, 12345);
    EXPECT_EQ(usb_cam_get_img_cnt(1, &value), 0);
    EXPECT_EQ(value, 4);
    // The exposure pair: the first read fails, the second still runs and lands.
    cam(1).set_number(CMD_GET_EXPOSURE_2, 77);
    cam(1).inject(Fault::reply(XferStatus::Stall));
    // Two different start values make a write to the wrong variable visible. The pair returns 0
    // even though its first read failed, so only the untouched -3 tells the caller.
    int e1 = -3, e2 = -4;
    EXPECT_EQ(usb_cam_get_exposure_param(1, &e1, &e2), 0);
    EXPECT_EQ(e1, -3);
    EXPECT_EQ(e2, 77);
    e1 = -3;
    e2 = -4;
    EXPECT_EQ(usb_cam_get_exposure_param(4, &e1, &e2), 0);  // no camera: both untouched
    EXPECT_EQ(e1, -3);
    EXPECT_EQ(e2, -4);
}

// A null pointer means the value 0 is sent and the answer is dropped; the exchange itself still
// takes place. Finding the second exposure command in the records shows that the pair runs to its
// end.
TEST_F(Control, NullOutPointersStillExchange) {
    cam(1).set_model("CAM-X");
    EXPECT_EQ(usb_cam_get_free_pic_cnt(1, nullptr), 0);
    EXPECT_EQ(usb_cam_get_model(1, nullptr), 0);
    EXPECT_EQ(usb_cam_get_exposure_param(1, nullptr, nullptr), 0);
    EXPECT_EQ(cam(1).values_sent(CMD_GET_FREE_PIC_CNT), std::vector<int>{0});
    EXPECT_EQ(cam(1).requests(CMD_GET_MODEL).size(), 1u);
    EXPECT_EQ(cam(1).requests(CMD_GET_EXPOSURE_2).size(), 1u);
}

TEST_F(Control, StringAnswers) {
    cam(1).set_model("CAM-X 4000");
    cam(1).set_version("V2.1.7");
    char model[USB_CAM_NAME_SIZE], ver[USB_CAM_NAME_SIZE];
    // With the buffer full of 'x', the terminator after the text can only come from the query.
    std::memset(model, 'x', sizeof(model));
    EXPECT_EQ(usb_cam_get_model(1, model), 0);
    EXPECT_EQ(usb_cam_get_dev_ver(1, ver), 0);
    EXPECT_STREQ(model, "CAM-X 4000");
    EXPECT_STREQ(ver, "V2.1.7");
}

TEST_F(Control, StringAnswerWithoutTerminatorIsCutTo63Characters) {
    sim::Payload full;
    full.fill('A');
    cam(1).set_payload_answer(CMD_GET_DEV_VER, full);
    // Two guard bytes follow the 64 the query may use. The buffer is unsigned so that 0xEE
    // compares equal; in a signed char it would read back as -18. Of the 64 'A's in the answer, 63
    // are kept and the last place holds the zero.
    unsigned char buf[66];
    std::memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(usb_cam_get_dev_ver(1, reinterpret_cast<char*>(buf)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), std::string(63, 'A'));
    EXPECT_EQ(buf[64], 0xEE);  // nothing past the 64-byte buffer
    EXPECT_EQ(buf[65], 0xEE);
}

TEST_F(Control, StringQueryOnMissingCameraWritesOneZeroByte) {
    for (int slot : {0, 3, 6}) {
        // The buffer is far shorter than a name buffer on purpose: on this path only the first
        // byte may be written, so 'y' has to survive.
        char buf[4] = {'x', 'y', 'z', 'w'};
        EXPECT_EQ(usb_cam_get_dev_ver(slot, buf), -99);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(buf[1], 'y');
        char m[4] = {'x', 'y', 'z', 'w'};
        EXPECT_EQ(usb_cam_get_model(slot, m), -99);
        EXPECT_EQ(m[0], '\0');
        EXPECT_EQ(m[1], 'y');
    }
    // The same holds when the camera is present but its answer is lost: the old text must not pass
    // for a fresh answer.
    cam(1).inject(Fault::reply(XferStatus::Stall));
    char buf[USB_CAM_NAME_SIZE] = "stale";
    EXPECT_EQ(usb_cam_get_model(1, buf), -2);
    EXPECT_STREQ(buf, "");
}

TEST_F(Control, AnotherThreadsCommandBetweenTheExposurePairCorruptsNeither) {
    // When this thread is about to take the lock for the second exchange of the pair, another
    // thread runs a whole command first.
    const std::thread::id self = std::this_thread::get_id();
    int locks = 0;
    int other_result = 1;
    LibraryTestAccess::hooks().lock_fails = [&] {
        // The thread check comes first, so the other thread's own locking is not counted and does
        // not start a further thread. On the second count the other command runs to its end inside
        // the hook, which works only because the lock is free between the two exchanges; if it
        // were held, join() would wait forever.
        if (std::this_thread::get_id() == self && ++locks == 2) {
            std::thread other([&] { other_result = usb_cam_set_exposure_param(1, 5, 6); });
            other.join();
        }
        return false;
    };
    EXPECT_EQ(usb_cam_set_exposure_param(1, 1500, -20), 0);
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    LibraryTestAccess::hooks().lock_fails = nullptr;
    EXPECT_EQ(other_result, 0);
    const auto reqs = cam(1).requests();
    // Needed before the four fixed indexes below. The expected order is this thread's 1500, the
    // other's 5 and 6, then this thread's -20.
    ASSERT_EQ(reqs.size(), 4u);
    const std::vector<std::pair<int, int>> seen = {{reqs[0].command, reqs[0].value},
                                                   {reqs[1].command, reqs[1].value},
                                                   {reqs[2].command, reqs[2].value},
                                                   {reqs[3].command, reqs[3].value}};
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{3, 1500}, {3, 5}, {4, 6}, {4, -20}}));
    int e1 = 0, e2 = 0;
    usb_cam_get_exposure_param(1, &e1, &e2);
    EXPECT_EQ(e1, 5);    // the other thread's pair landed whole in between
    EXPECT_EQ(e2, -20);  // and this thread's second value after it
}

}  // namespace
