// The virtual camera, driven through its USB side alone. Every library test trusts this camera to
// behave like the real one, so these tests hunt the faults that would make library tests lie: an
// answer that does not follow its request, data that does not match what was announced, bytes
// lost or duplicated between reads, a fault that fires on the wrong transfer or never stops, a
// push that swallows a later command, and a record that does not show what crossed the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "virtual/camera.h"
#include "virtual/camera_builders.h"
#include "sim/camera/foreign_device.h"
#include "virtual/tap.h"

namespace {

using sim::Fault;
using sim::VirtualCamera;
using sim::XferResult;
using sim::XferStatus;
using usb_cam::CmdBlock;

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

// Requests are built with the protocol's own CmdBlock::make and encode, on purpose: this suite
// checks the camera's answers, not the block's layout, which tests/support/wire.h and the
// library's wire tests check against bytes written out by hand.
std::vector<uint8_t> encode(const CmdBlock& b) {
    std::vector<uint8_t> out(usb_cam::CMD_BLOCK_SIZE);
    b.encode(out.data());
    return out;
}

struct Read {
    XferResult result;
    std::vector<uint8_t> bytes;
};

// The camera is driven as a transport drives it: through its Tap, where the transfer faults are
// applied and the traffic is recorded.
class CameraTest : public ::testing::Test {
  protected:
    XferResult out(const std::vector<uint8_t>& bytes) {
        return cam.tap().bulk_out(usb_cam::EP_OUT, bytes.data(), bytes.size());
    }
    XferResult send(const CmdBlock& b) { return out(encode(b)); }
    Read read(size_t len) {
        Read r;
        r.bytes.resize(len);
        r.result = cam.tap().bulk_in(usb_cam::EP_IN, r.bytes.data(), len);
        r.bytes.resize(r.result.moved);
        return r;
    }
    // One request and its 88-byte reply, as the library's set and get exchanges do it.
    CmdBlock exchange(const CmdBlock& req) {
        EXPECT_EQ(send(req).status, XferStatus::Ok);
        const Read r = read(88);
        EXPECT_EQ(r.result.status, XferStatus::Ok);
        EXPECT_EQ(r.bytes.size(), 88u);
        std::vector<uint8_t> full = r.bytes;
        full.resize(88);
        return CmdBlock::decode(full.data());
    }
    CmdBlock set(int cmd, int32_t value) {
        return exchange(CmdBlock::make(usb_cam::CMD_DIR_SET, cmd, value));
    }
    CmdBlock get(int cmd, int32_t value = 0) {
        return exchange(CmdBlock::make(usb_cam::CMD_DIR_GET, cmd, value));
    }
    CmdBlock data_request(int cmd) {
        return exchange(CmdBlock::make(usb_cam::CMD_DIR_GET, cmd, 0, usb_cam::DATA_CAPACITY));
    }
    // Reads the announced bytes in chunks of at most 16 KiB, as the library does.
    std::vector<uint8_t> read_data(size_t total, std::vector<size_t>* sizes = nullptr) {
        std::vector<uint8_t> got;
        while (got.size() < total) {
            const Read r = read(std::min<size_t>(total - got.size(), usb_cam::DATA_CHUNK));
            if (r.result.status != XferStatus::Ok || r.bytes.empty()) {
                break;
            }
            if (sizes != nullptr) {
                sizes->push_back(r.bytes.size());
            }
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
        }
        return got;
    }

    VirtualCamera cam;
};

// --- Identity ------------------------------------------------------------------------------

// A descriptor set libusb would reject (wrong lengths, wrong total) makes every USB test fail
// for a reason that has nothing to do with the library.
TEST_F(CameraTest, DescriptorsDescribeTheCamera) {
    const sim::DeviceIdentity id = cam.identity();
    EXPECT_EQ(id.vendor_id, 0x2A2A);
    EXPECT_EQ(id.product_id, 0x2626);
    const auto& d = id.descriptors;
    ASSERT_GE(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[8] | d[9] << 8, 0x2A2A);
    EXPECT_EQ(d[10] | d[11] << 8, 0x2626);
    EXPECT_EQ(d[17], 1);  // one configuration
    ASSERT_GE(d.size(), 18u + 9u);
    const size_t total = d[18 + 2] | d[18 + 3] << 8;
    EXPECT_EQ(d.size(), 18 + total);
    EXPECT_EQ(d[18 + 5], 3);  // bConfigurationValue
    // Walk the configuration: every descriptor's length must land exactly on the end.
    std::vector<std::vector<uint8_t>> parts;
    for (size_t off = 18 + 9; off < d.size(); off += d[off]) {
        ASSERT_GT(d[off], 0);
        ASSERT_LE(off + d[off], d.size());
        parts.emplace_back(d.begin() + off, d.begin() + off + d[off]);
    }
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], (std::vector<uint8_t>{9, 4, 0, 0, 2, 6, 1, 1, 0}));
    EXPECT_EQ(parts[1], (std::vector<uint8_t>{7, 5, 0x01, 0x02, 0x00, 0x02, 0}));
    EXPECT_EQ(parts[2], (std::vector<uint8_t>{7, 5, 0x81, 0x02, 0x00, 0x02, 0}));
}

TEST(ForeignDevice, IsNoCameraAndAnswersNoBulk) {
    sim::ForeignDevice kb;
    const sim::DeviceIdentity id = kb.identity();
    EXPECT_EQ(id.vendor_id, 0x046D);
    EXPECT_EQ(id.product_id, 0xC31C);
    ASSERT_GE(id.descriptors.size(), 18u + 4u);
    EXPECT_EQ(id.descriptors.size(), 18u + (id.descriptors[20] | id.descriptors[21] << 8));
    uint8_t buf[88] = {};
    EXPECT_EQ(kb.bulk_out(0x01, buf, 88).status, XferStatus::Stall);
    EXPECT_EQ(kb.bulk_in(0x81, buf, 88).status, XferStatus::Stall);
    EXPECT_EQ(kb.claim_interface(0), EBUSY);  // usbhid holds it
    EXPECT_EQ(kb.counters().bulk_transfers, 2);
}

// --- USB state -----------------------------------------------------------------------------

TEST_F(CameraTest, ConfigurationDriverAndClaim) {
    cam.set_active_configuration(1);
    EXPECT_EQ(cam.claim_interface(0), ENOENT);  // interface 0 exists only in configuration 3
    EXPECT_EQ(cam.set_configuration(3), 0);
    EXPECT_EQ(cam.active_configuration(), 3);

    cam.set_kernel_driver_bound(true);
    EXPECT_TRUE(cam.kernel_driver_bound(0));
    EXPECT_EQ(cam.claim_interface(0), EBUSY);
    cam.detach_kernel_driver(0);
    EXPECT_FALSE(cam.kernel_driver_bound(0));
    EXPECT_EQ(cam.claim_interface(0), 0);
    EXPECT_EQ(cam.counters().current_claims, 1);
    cam.release_interface(0);

    cam.set_interface_busy(true);
    EXPECT_EQ(cam.claim_interface(0), EBUSY);
    cam.set_configuration_error(EIO);
    cam.set_active_configuration(1);
    EXPECT_EQ(cam.set_configuration(3), EIO);
    EXPECT_EQ(cam.active_configuration(), 1);

    const sim::Counters c = cam.counters();
    EXPECT_EQ(c.set_configuration_calls, 2);
    EXPECT_EQ(c.detaches, 1);
    EXPECT_EQ(c.claims, 1);
    EXPECT_EQ(c.current_claims, 0);
}

// --- Set and get ---------------------------------------------------------------------------

// A set followed by the matching get must read back what was set, or a library test of a
// setter could pass while the value never arrived.
TEST_F(CameraTest, SetThenGetReadsBack) {
    const struct {
        int set_cmd, get_cmd;
    } cases[] = {
        {usb_cam::CMD_SET_EXPOSURE_1, usb_cam::CMD_GET_EXPOSURE_1},
        {usb_cam::CMD_SET_EXPOSURE_2, usb_cam::CMD_GET_EXPOSURE_2},
        {usb_cam::CMD_SET_MSH_CNT, usb_cam::CMD_GET_MSH_CNT},
        {usb_cam::CMD_SET_SN, usb_cam::CMD_GET_SN},
    };
    int32_t v = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set_cmd);
        set(c.set_cmd, ++v);
        EXPECT_EQ(get(c.get_cmd, 12345).value, v);
    }
    // Each pair is its own store: the last exposure 1 did not leak into exposure 2.
    EXPECT_EQ(cam.number(usb_cam::CMD_GET_EXPOSURE_1), 1001);
    EXPECT_EQ(cam.number(usb_cam::CMD_GET_EXPOSURE_2), 1002);
    EXPECT_EQ(cam.slot_number(), 1004);
}

TEST_F(CameraTest, SnQueryAnswersStoredSlotAndRecordsSentValue) {
    cam.set_slot_number(3);
    EXPECT_EQ(get(usb_cam::CMD_GET_SN, usb_cam::SN_QUERY_VALUE).value, 3);
    set(usb_cam::CMD_SET_SN, 1);
    EXPECT_EQ(get(usb_cam::CMD_GET_SN, usb_cam::SN_QUERY_VALUE).value, 1);
    EXPECT_EQ(cam.values_sent(usb_cam::CMD_GET_SN), (std::vector<int32_t>{241, 241}));
    EXPECT_EQ(cam.values_sent(usb_cam::CMD_SET_SN), (std::vector<int32_t>{1}));
}

TEST_F(CameraTest, SetCommandsKeepLastValuePayloadAndCount) {
    CmdBlock clock = CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_TIME, 1);
    const uint8_t when[] = {9, 7, 14, 5, 3, 0xE8, 0x07};
    std::memcpy(clock.payload, when, sizeof when);
    const CmdBlock reply = exchange(clock);
    EXPECT_EQ(reply.command, usb_cam::CMD_SET_TIME);

    set(usb_cam::CMD_SET_CAPTURE, 0);
    set(usb_cam::CMD_SET_CAPTURE, 0);
    set(usb_cam::CMD_SET_CLEAN_IMG, 12);
    set(usb_cam::CMD_SET_CLEAN_IMG, 0);

    const auto t = cam.last_set(usb_cam::CMD_SET_TIME);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->value, 1);
    EXPECT_TRUE(std::equal(std::begin(when), std::end(when), t->payload.begin()));
    EXPECT_EQ(t->payload[7], 0);
    EXPECT_EQ(cam.set_count(usb_cam::CMD_SET_CAPTURE), 2);
    EXPECT_EQ(cam.last_set(usb_cam::CMD_SET_CLEAN_IMG)->value, 0);
    EXPECT_EQ(cam.set_count(usb_cam::CMD_SET_REBOOT), 0);
    EXPECT_FALSE(cam.last_set(usb_cam::CMD_SET_REBOOT).has_value());
}

// The camera answers from the command table: a row added there is answered without a change to
// the camera, and a row it answers wrongly would let a library test of its export pass.
TEST_F(CameraTest, EveryRowOfTheCommandTableIsAnswered) {
    int32_t v = 500;
    for (int code = 1; code <= usb_cam::highest_set_code(); ++code) {
        if (code == usb_cam::CMD_SEND_FILE) {
            continue;  // starts a push: not answered
        }
        SCOPED_TRACE(code);
        EXPECT_EQ(set(code, ++v).command, code);
        ASSERT_TRUE(cam.last_set(code).has_value());
        EXPECT_EQ(cam.last_set(code)->value, v);
    }
    for (const usb_cam::CommandRow& row : usb_cam::COMMANDS) {
        SCOPED_TRACE(row.name);
        if (row.dir == usb_cam::CmdDir::Get && row.shape == usb_cam::CmdShape::GetString) {
            sim::Payload bytes;
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<uint8_t>(row.code + i);
            }
            cam.set_payload_answer(row.code, bytes);
            const CmdBlock r = get(row.code);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.payload));
        } else if (row.dir == usb_cam::CmdDir::Get && row.payload != usb_cam::CmdPayload::Answer) {
            cam.set_number(row.code, 7000 + row.code);
            EXPECT_EQ(get(row.code, 12345).value, 7000 + row.code);
        } else if (row.dir == usb_cam::CmdDir::Data) {
            cam.push_package("100IMAGE/PIC_0001.JPG", bytes_of(20000, 1));
            const CmdBlock r = data_request(row.code);
            EXPECT_EQ(r.command, row.code);
            ASSERT_GT(r.length, 0);
            EXPECT_EQ(r.value, (r.length + usb_cam::DATA_CHUNK - 1) / usb_cam::DATA_CHUNK);
            EXPECT_EQ(cam.queued_bytes(), static_cast<size_t>(r.length));
            cam.closed();
        }
    }
}

TEST_F(CameraTest, PayloadQueriesAnswerStringsAndRawBytes) {
    cam.set_model("CAM-X1");
    CmdBlock r = get(usb_cam::CMD_GET_MODEL);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.payload), "CAM-X1");
    EXPECT_EQ(r.payload[63], 0);

    sim::Payload raw;
    raw.fill('A');  // no terminating zero anywhere
    cam.set_payload_answer(usb_cam::CMD_GET_DEV_VER, raw);
    r = get(usb_cam::CMD_GET_DEV_VER);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.payload));
}

// Entries of page p start at p * 10 whatever the page size asked, and only as many as asked.
TEST_F(CameraTest, DirInfoCountAndPages) {
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < 25; ++i) {
        entries.push_back(0x10000u * (i + 1) + i);
    }
    cam.set_dir_entries(entries);
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_DIR_INFO, 0).value, 25);

    const CmdBlock page = get(usb_cam::CMD_GET_IMG_DIR_INFO, (2 << 16) | 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(usb_cam::get_le32(page.payload + 4 * i), entries[20 + i]) << i;
    }
    EXPECT_EQ(usb_cam::get_le32(page.payload + 20), 0u);  // not asked for

    cam.force_dir_count(-3);
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_DIR_INFO, 0).value, -3);
    EXPECT_EQ(cam.values_sent(usb_cam::CMD_GET_IMG_DIR_INFO),
              (std::vector<int32_t>{0, (2 << 16) | 5, 0}));
}

// The camera answers whatever it is sent, and the bad magic is visible to the test.
TEST_F(CameraTest, BlockWithBadMagicIsAnsweredAndRecorded) {
    CmdBlock b = CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0);
    b.head_magic = 0x11111111;
    cam.set_number(usb_cam::CMD_GET_IMG_CNT, 42);
    EXPECT_EQ(exchange(b).value, 42);
    ASSERT_EQ(cam.requests().size(), 1u);
    EXPECT_EQ(cam.requests()[0].head_magic, 0x11111111u);
}

// --- Data replies --------------------------------------------------------------------------

TEST_F(CameraTest, DataReplyAnnouncesAndStreamsInChunks) {
    const std::vector<uint8_t> log = bytes_of(40000, 3);
    cam.set_log(log);
    const CmdBlock reply = data_request(usb_cam::CMD_GET_LOG_FILE);
    EXPECT_EQ(reply.length, 40000);
    EXPECT_EQ(reply.value, 3);
    std::vector<size_t> sizes;
    EXPECT_EQ(read_data(40000, &sizes), log);
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(cam.queued_bytes(), 0u);
    // The log is not consumed: a second request gets it again.
    EXPECT_EQ(data_request(usb_cam::CMD_GET_LOG_FILE).length, 40000);
}

// A reply read never runs into the data behind it, even when the host asks for more.
TEST_F(CameraTest, ReadEndsAtTheAnswerItBelongsTo) {
    cam.set_log(bytes_of(1000, 9));
    send(
        CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_LOG_FILE, 0, usb_cam::DATA_CAPACITY));
    EXPECT_EQ(read(16384).bytes.size(), 88u);
    EXPECT_EQ(read(16384).bytes, bytes_of(1000, 9));
}

TEST_F(CameraTest, PackagesAreConsumedInOrderThenNone) {
    const std::vector<uint8_t> img = bytes_of(500, 1);
    cam.push_package("100IMAGE/PIC_0001.JPG", img);
    const std::vector<uint8_t> raw = bytes_of(300, 2);
    cam.push_package(raw);

    CmdBlock r = data_request(usb_cam::CMD_GET_IMG_PACKAGE);
    ASSERT_EQ(r.length, 156 + 500);
    EXPECT_EQ(read_data(656), sim::build_image_package("100IMAGE/PIC_0001.JPG", img));
    r = data_request(usb_cam::CMD_GET_IMG_PACKAGE);
    ASSERT_EQ(r.length, 300);
    EXPECT_EQ(read_data(300), raw);

    r = data_request(usb_cam::CMD_GET_IMG_PACKAGE);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(read(16384).result.status, XferStatus::Stall);  // nothing follows
}

TEST_F(CameraTest, LiveviewPatternMovesPerRequest) {
    cam.set_liveview_pattern(6, 3);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t k = 0; k < 2; ++k) {
        const CmdBlock r = data_request(usb_cam::CMD_GET_LIVEVIEW_FRAME);
        ASSERT_EQ(r.length, 16 + 18 + 12);
        frames.push_back(read_data(static_cast<size_t>(r.length)));
        EXPECT_EQ(frames.back(), sim::build_liveview_pattern(6, 3, k));
        EXPECT_EQ(usb_cam::get_le32s(frames.back().data()), 6);
        EXPECT_EQ(usb_cam::get_le32s(frames.back().data() + 4), 3);
    }
    EXPECT_NE(frames[0], frames[1]);

    const std::vector<uint8_t> fixed = sim::build_liveview_frame(2, 2, {1, 2, 3, 4}, {200, 100});
    cam.set_liveview_frame(fixed);
    ASSERT_EQ(data_request(usb_cam::CMD_GET_LIVEVIEW_FRAME).length, 16 + 4 + 2);
    EXPECT_EQ(read_data(22), fixed);
    EXPECT_EQ(cam.liveview_frames_sent(), 3u);
}

TEST(Builders, PackageLayout) {
    const std::vector<uint8_t> pkg = sim::build_image_package("A/B.JPG", {7, 8, 9});
    ASSERT_EQ(pkg.size(), 159u);
    EXPECT_EQ(usb_cam::get_le32(pkg.data()), 0xCBCBCBCBu);
    EXPECT_EQ(usb_cam::get_le32s(pkg.data() + 16), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(pkg.data() + 20), "A/B.JPG");
    EXPECT_EQ(std::vector<uint8_t>(pkg.begin() + 156, pkg.end()), (std::vector<uint8_t>{7, 8, 9}));

    // A name filling the whole field reaches the image without a zero byte.
    const std::vector<uint8_t> full = sim::build_image_package(std::string(200, 'N'), {});
    ASSERT_EQ(full.size(), 156u);
    EXPECT_TRUE(std::all_of(full.begin() + 20, full.end(), [](uint8_t c) { return c == 'N'; }));
}

TEST(Builders, LiveviewFrameLayoutWithOddHeight) {
    const std::vector<uint8_t> f =
        sim::build_liveview_frame(4, 3, bytes_of(12, 0), bytes_of(8, 50));
    ASSERT_EQ(f.size(), sim::liveview_frame_size(4, 3));
    ASSERT_EQ(f.size(), 16u + 12u + 8u);  // chroma: 4 * ceil(3 / 2)
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.begin() + 28), bytes_of(12, 0));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 28, f.end()), bytes_of(8, 50));
}

// --- File push -----------------------------------------------------------------------------

class PushTest : public CameraTest {
  protected:
    void start(int32_t size, const std::string& name) {
        send(CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SEND_FILE, (size + 16383) / 16384,
                            size));
        std::vector<uint8_t> block(128, 0);
        std::copy(name.begin(), name.end(), block.begin());
        out(block);
    }
};

TEST_F(PushTest, ChunksAreAcknowledgedAndStored) {
    const std::vector<uint8_t> file = bytes_of(16385, 5);
    start(16385, "fw.bin");
    // Neither the header nor the name block is answered.
    EXPECT_EQ(cam.queued_bytes(), 0u);
    EXPECT_TRUE(cam.in_push());

    out(std::vector<uint8_t>(file.begin(), file.begin() + 16384));
    Read ack = read(88);
    ASSERT_EQ(ack.bytes.size(), 88u);
    EXPECT_EQ(usb_cam::get_le32s(ack.bytes.data() + 12), 16384);
    out(std::vector<uint8_t>(file.begin() + 16384, file.end()));
    ack = read(88);
    ASSERT_EQ(ack.bytes.size(), 88u);
    EXPECT_EQ(usb_cam::get_le32s(ack.bytes.data() + 12), 1);
    EXPECT_FALSE(cam.in_push());

    const auto pushes = cam.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].name, "fw.bin");
    EXPECT_EQ(pushes[0].name_block.size(), 128u);
    EXPECT_EQ(pushes[0].announced_size, 16385);
    EXPECT_EQ(pushes[0].chunk_count, 2);
    EXPECT_EQ(pushes[0].data, file);
    EXPECT_EQ(pushes[0].chunk_sizes, (std::vector<size_t>{16384, 1}));
    EXPECT_TRUE(pushes[0].complete);

    // Back in command mode: an 88-byte block is a request again, not a chunk.
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_CNT).command, usb_cam::CMD_GET_IMG_CNT);
    EXPECT_EQ(cam.pushes()[0].data.size(), 16385u);
}

TEST_F(PushTest, EmptyFileCompletesAfterTheNameBlock) {
    start(0, "empty");
    EXPECT_FALSE(cam.in_push());
    EXPECT_TRUE(cam.pushes().at(0).complete);
    EXPECT_EQ(cam.queued_bytes(), 0u);
}

// A push the host abandons must not turn the next session's requests into file data, whichever
// of release and close the camera sees first.
TEST_F(PushTest, ReleaseOrCloseEndsAnUnfinishedPush) {
    for (bool by_release : {true, false}) {
        SCOPED_TRACE(by_release ? "release" : "close");
        start(40000, "big");
        out(bytes_of(16384, 0));
        read(88);
        if (by_release) {
            cam.release_interface(0);
        } else {
            cam.closed();
        }
        EXPECT_FALSE(cam.in_push());
        EXPECT_FALSE(cam.pushes().back().complete);
        EXPECT_EQ(cam.pushes().back().data.size(), 16384u);
        cam.set_number(usb_cam::CMD_GET_IMG_CNT, 7);
        EXPECT_EQ(get(usb_cam::CMD_GET_IMG_CNT).value, 7);
        EXPECT_EQ(cam.pushes().back().data.size(), 16384u);
    }
}

TEST_F(PushTest, AcknowledgementFaultsHitTheirChunk) {
    const struct {
        const char* name;
        Fault fault;
        XferStatus status;  // of the third acknowledgement read
        int32_t count;      // its value when it arrives
    } cases[] = {
        {"wrong count", Fault::ack_count(100, 3), XferStatus::Ok, 100},
        {"failed", Fault::ack_fail(XferStatus::IoError, 3), XferStatus::IoError, 0},
        {"none", Fault::ack_fail(XferStatus::Pending, 3), XferStatus::Pending, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam.closed();
        cam.clear_faults();
        cam.inject(c.fault);
        start(4 * 1000, "f");
        for (int k = 1; k <= 3; ++k) {
            out(bytes_of(1000, static_cast<uint8_t>(k)));
            const Read ack = read(88);
            if (k < 3) {
                ASSERT_EQ(ack.result.status, XferStatus::Ok);
                EXPECT_EQ(usb_cam::get_le32s(ack.bytes.data() + 12), 1000);
                continue;
            }
            EXPECT_EQ(ack.result.status, c.status);
            if (c.status == XferStatus::Ok) {
                EXPECT_EQ(usb_cam::get_le32s(ack.bytes.data() + 12), c.count);
            }
        }
        // The camera kept the chunk even though its acknowledgement went wrong.
        EXPECT_EQ(cam.pushes().back().data.size(), 3000u);
        EXPECT_EQ(cam.armed_faults(), 0u);
    }
}

// --- Faults --------------------------------------------------------------------------------

TEST_F(CameraTest, RequestWriteFaultHitsTheKthOutOnly) {
    for (XferStatus s : {XferStatus::Stall, XferStatus::IoError, XferStatus::NoDevice}) {
        cam.clear_record();
        cam.inject(Fault::request_write(s, 2));
        get(usb_cam::CMD_GET_IMG_CNT);
        EXPECT_EQ(
            send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_FREE_PIC_CNT, 0)).status, s);
        EXPECT_EQ(cam.queued_bytes(), 0u);  // a lost request gets no answer
        get(usb_cam::CMD_GET_MSH_CNT);
        EXPECT_EQ(cam.values_sent(usb_cam::CMD_GET_FREE_PIC_CNT).size(), 0u);
        EXPECT_EQ(cam.requests().size(), 2u);
    }
}

TEST_F(CameraTest, ReplyFaultDropsTheAnswerAndItsData) {
    cam.inject(Fault::reply(XferStatus::NoDevice));
    send(
        CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_LOG_FILE, 0, usb_cam::DATA_CAPACITY));
    EXPECT_EQ(read(88).result.status, XferStatus::NoDevice);
    EXPECT_EQ(cam.queued_bytes(), 0u);
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_CNT).command, usb_cam::CMD_GET_IMG_CNT);  // one-shot
}

TEST_F(CameraTest, ShortReplies) {
    for (int missing : {1, 76, 87, 88}) {
        SCOPED_TRACE(missing);
        cam.inject(Fault::reply_short(missing));
        send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0));
        const Read r = read(88);
        EXPECT_EQ(r.result.status, XferStatus::Ok);
        ASSERT_EQ(r.bytes.size(), 88u - missing);
        std::vector<uint8_t> expect =
            encode(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0));
        expect.resize(88u - missing);
        EXPECT_EQ(r.bytes, expect);
        EXPECT_EQ(cam.queued_bytes(), 0u);  // the missing bytes were never sent
    }
}

TEST_F(CameraTest, AnnouncedLengthChosenByTheTest) {
    cam.set_log(bytes_of(1000, 4));
    const struct {
        int64_t announced;
        int32_t chunks;
        size_t queued;  // data bytes that follow the reply
    } cases[] = {
        {0, 0, 0}, {-5, 0, 0}, {0x1C00001, 1793, 1000}, {5000, 1, 1000}, {400, 1, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        cam.closed();
        cam.inject(Fault::data_length(c.announced));
        const CmdBlock r = data_request(usb_cam::CMD_GET_LOG_FILE);
        EXPECT_EQ(r.length, static_cast<int32_t>(c.announced));
        EXPECT_EQ(r.value, c.chunks);
        EXPECT_EQ(cam.queued_bytes(), c.queued);
    }
    // Announcing more than is sent: reads past the real bytes fail at once.
    cam.closed();
    cam.inject(Fault::data_length(5000));
    data_request(usb_cam::CMD_GET_LOG_FILE);
    EXPECT_EQ(read(16384).bytes.size(), 1000u);
    EXPECT_EQ(read(16384).result.status, XferStatus::Stall);
}

TEST_F(CameraTest, DataReadFaultsKeepTheRestQueued) {
    const std::vector<uint8_t> log = bytes_of(40000, 8);
    cam.set_log(log);
    cam.inject(Fault::data_short(100, 1));
    cam.inject(Fault::data_read(XferStatus::IoError, 3));
    data_request(usb_cam::CMD_GET_LOG_FILE);
    // Read 1: short; the rest stays queued and read 2 continues from byte 100.
    Read r = read(16384);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(log.begin(), log.begin() + 100));
    r = read(16384);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(log.begin() + 100, log.begin() + 16484));
    // Read 3 fails and moves nothing; read 4 resumes where read 2 stopped.
    EXPECT_EQ(read(16384).result.status, XferStatus::IoError);
    EXPECT_EQ(cam.queued_bytes(), 40000u - 16484u);
    EXPECT_EQ(read_data(40000 - 16484), std::vector<uint8_t>(log.begin() + 16484, log.end()));
}

// A read that failed mid-stream leaves the rest queued; the next command's reply must still be
// a reply block, not the first 88 bytes of that rest.
TEST_F(CameraTest, NextCommandDropsTheUnreadRestOfAStream) {
    cam.set_log(bytes_of(40000, 8));
    cam.inject(Fault::data_read(XferStatus::Stall, 2));
    data_request(usb_cam::CMD_GET_LOG_FILE);
    EXPECT_EQ(read(16384).bytes.size(), 16384u);
    EXPECT_EQ(read(16384).result.status, XferStatus::Stall);
    ASSERT_GT(cam.queued_bytes(), 0u);
    cam.push_package("100IMAGE/PIC_0001.JPG", bytes_of(700, 2));
    const CmdBlock reply = data_request(usb_cam::CMD_GET_IMG_PACKAGE);
    EXPECT_EQ(reply.head_magic, usb_cam::CMD_HEAD_MAGIC);
    EXPECT_EQ(reply.tail_magic, usb_cam::CMD_TAIL_MAGIC);
    EXPECT_EQ(reply.command, usb_cam::CMD_GET_IMG_PACKAGE);
    EXPECT_EQ(cam.queued_bytes(), static_cast<size_t>(reply.length));
}

TEST_F(CameraTest, RepeatedFaultFiresUntilCleared) {
    cam.inject(Fault::request_write(XferStatus::Stall).repeat(-1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_CAPTURE, 0)).status,
                  XferStatus::Stall);
    }
    EXPECT_EQ(cam.armed_faults(), 1u);
    cam.clear_faults();
    EXPECT_EQ(send(CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_CAPTURE, 0)).status,
              XferStatus::Ok);
    EXPECT_EQ(cam.set_count(usb_cam::CMD_SET_CAPTURE), 1);
}

// Faults of different kinds count their own events, so they compose.
TEST_F(CameraTest, FaultsComposeAndCountTheirOwnEvents) {
    cam.inject(Fault::reply_short(76, 2));                     // the second reply
    cam.inject(Fault::request_write(XferStatus::IoError, 3));  // the third OUT
    get(usb_cam::CMD_GET_IMG_CNT);
    send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0));
    EXPECT_EQ(read(88).bytes.size(), 12u);
    EXPECT_EQ(send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0)).status,
              XferStatus::IoError);
    EXPECT_EQ(cam.armed_faults(), 0u);
}

TEST_F(CameraTest, IdleReadStallsOrHangs) {
    EXPECT_EQ(read(88).result.status, XferStatus::Stall);
    cam.set_hang_when_idle(true);
    EXPECT_EQ(read(88).result.status, XferStatus::Pending);
}

// A transport may ask again for a parked read: a hung reply stays hung until the host moves on.
TEST_F(CameraTest, PendingReplyStaysPendingUntilTheNextOut) {
    cam.inject(Fault::reply(XferStatus::Pending));
    send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0));
    EXPECT_EQ(read(88).result.status, XferStatus::Pending);
    EXPECT_EQ(read(88).result.status, XferStatus::Pending);
    cam.set_number(usb_cam::CMD_GET_IMG_CNT, 5);
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_CNT).value, 5);
}

// The device faults of the Tap, which the stand-in serves for usb_standin_set_fault: a silent
// camera that answered, or an unplugged one that moved bytes, would let a test of the library's
// error paths pass for the wrong reason.
TEST_F(CameraTest, SilentDeviceTakesEveryOutAndAnswersNoIn) {
    cam.tap().inject(Fault::silent());
    const CmdBlock req = CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_CAPTURE, 0);
    const XferResult w = send(req);
    EXPECT_EQ(w.status, XferStatus::Ok);
    EXPECT_EQ(w.moved, 88u);
    EXPECT_EQ(read(88).result.status, XferStatus::Pending);
    EXPECT_EQ(cam.set_count(usb_cam::CMD_SET_CAPTURE), 0);  // never reached the camera
    EXPECT_TRUE(cam.requests().empty());
    // What the host wrote is on the record all the same.
    ASSERT_EQ(cam.tap().blocks_written().size(), 1u);
    EXPECT_EQ(cam.tap().blocks_written()[0].command, usb_cam::CMD_SET_CAPTURE);
    EXPECT_FALSE(cam.tap().last_block_read().has_value());
    EXPECT_EQ(cam.armed_faults(), 1u);  // until cleared

    cam.tap().clear_faults(Fault::Kind::Silent);
    EXPECT_EQ(set(usb_cam::CMD_SET_CAPTURE, 0).command, usb_cam::CMD_SET_CAPTURE);
    ASSERT_TRUE(cam.tap().last_block_read().has_value());
    EXPECT_EQ(cam.tap().last_block_read()->command, usb_cam::CMD_SET_CAPTURE);
    EXPECT_EQ(cam.tap().blocks_written().size(), 2u);
}

TEST_F(CameraTest, UnpluggedDeviceFailsEveryTransfer) {
    cam.tap().inject(Fault::unplugged());
    EXPECT_TRUE(cam.tap().unplugged());
    const XferResult w = send(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_IMG_CNT, 0));
    EXPECT_EQ(w.status, XferStatus::NoDevice);
    EXPECT_EQ(w.moved, 0u);
    EXPECT_EQ(read(88).result.status, XferStatus::NoDevice);
    EXPECT_TRUE(cam.requests().empty());
    EXPECT_EQ(cam.queued_bytes(), 0u);
    cam.clear_faults();
    EXPECT_FALSE(cam.tap().unplugged());
    EXPECT_EQ(get(usb_cam::CMD_GET_IMG_CNT).command, usb_cam::CMD_GET_IMG_CNT);
}

// --- Record --------------------------------------------------------------------------------

TEST_F(CameraTest, RecordShowsEveryTransferInOrder) {
    cam.inject(Fault::reply_short(80));
    const CmdBlock req = CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_HOST_LINK, 9);
    send(req);
    read(88);
    read(88);  // nothing left: stalls

    const auto t = cam.transfers();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(t[0].is_out());
    EXPECT_EQ(t[0].endpoint, 0x01);
    EXPECT_EQ(t[0].asked, 88u);
    EXPECT_EQ(t[0].moved, 88u);
    EXPECT_EQ(t[0].bytes, encode(req));
    EXPECT_EQ(t[1].endpoint, 0x81);
    EXPECT_EQ(t[1].asked, 88u);
    EXPECT_EQ(t[1].moved, 8u);
    EXPECT_EQ(t[1].bytes, std::vector<uint8_t>(t[0].bytes.begin(), t[0].bytes.begin() + 8));
    EXPECT_EQ(t[2].status, XferStatus::Stall);
    EXPECT_EQ(t[2].moved, 0u);

    cam.claim_interface(0);
    cam.opened();
    cam.clear_record();
    EXPECT_TRUE(cam.transfers().empty());
    EXPECT_TRUE(cam.requests().empty());
    EXPECT_EQ(cam.counters().opens, 0);
    EXPECT_EQ(cam.counters().current_claims, 1);  // still claimed
}

TEST_F(CameraTest, CloseDropsWhatTheSessionLeftUnread) {
    cam.set_log(bytes_of(5000, 1));
    data_request(usb_cam::CMD_GET_LOG_FILE);
    ASSERT_EQ(cam.queued_bytes(), 5000u);
    cam.closed();
    EXPECT_EQ(cam.queued_bytes(), 0u);
    EXPECT_EQ(cam.counters().closes, 1);
}

// The transport's worker thread and the test thread meet only through the camera's lock; run
// under TSan this shows a missing one.
TEST_F(CameraTest, TransportAndTestThreadsShareTheCamera) {
    std::thread worker([this] {
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint8_t> req =
                encode(CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SET_MSH_PARAM, i));
            cam.tap().bulk_out(usb_cam::EP_OUT, req.data(), req.size());
            uint8_t buf[88];
            cam.tap().bulk_in(usb_cam::EP_IN, buf, sizeof buf);
        }
    });
    for (int i = 0; i < 200; ++i) {
        cam.set_number(usb_cam::CMD_GET_IMG_CNT, i);
        (void)cam.transfers();
        (void)cam.requests(usb_cam::CMD_SET_MSH_PARAM);
    }
    worker.join();
    EXPECT_EQ(cam.set_count(usb_cam::CMD_SET_MSH_PARAM), 200);
    EXPECT_EQ(cam.last_set(usb_cam::CMD_SET_MSH_PARAM)->value, 199);
    EXPECT_EQ(cam.transfers().size(), 400u);
}

}  // namespace
