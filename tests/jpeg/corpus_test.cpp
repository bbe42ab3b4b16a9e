// A corpus made at test time with libjpeg-turbo's cjpeg and ImageMagick,
// decoded through the loaded jpeg.mod, through the same reader built into
// this program, and by plor-host; compared with djpeg. Then thousands of cut
// and mutated corpus files through the built-in reader (with the sanitizers
// in that configuration).
#include <gtest/gtest.h>

#include <map>

#include "tests/jpeg/jpeg_test_support.h"
#include "tests/support/scratch.h"
#include "video/readers/jpeg/jpeg.h"

namespace {

struct corpus_entry {
    const char *name;
    const char *source;  // source picture, "WxH"
    const char *command; // "cjpeg OPTIONS" or "convert OPTIONS"; input and output are added
    const char *same_as; // entry with the same coefficients (must decode identically), or null
};

const corpus_entry corpus[] = {
    {"gray", "61x47", "cjpeg -grayscale", nullptr},
    {"gray_2x2", "61x47", "cjpeg -grayscale -sample 2x2", nullptr},
    {"s11", "61x47", "cjpeg -sample 1x1", nullptr},
    {"s21", "61x47", "cjpeg -sample 2x1", nullptr},
    {"s12", "61x47", "cjpeg -sample 1x2", nullptr},
    {"s22", "61x47", "cjpeg -sample 2x2", nullptr},
    {"s22_optimize", "61x47", "cjpeg -sample 2x2 -optimize", "s22"},
    {"s22_restart_1_mcu", "61x47", "cjpeg -sample 2x2 -restart 1B", "s22"},
    {"s22_restart_row", "61x47", "cjpeg -sample 2x2 -restart 4B", "s22"},
    {"s22_restart_2_rows", "61x47", "cjpeg -sample 2x2 -restart 2", "s22"},
    {"s21_restart_3_mcus", "61x47", "cjpeg -sample 2x1 -restart 3B -optimize", "s21"},
    {"gray_restart_1_row", "61x47", "cjpeg -grayscale -restart 1", "gray"},
    {"comment", "61x47", "cjpeg -sample 2x2 | wrjpgcom -comment a-comment", "s22"},
    {"q5", "61x47", "cjpeg -quality 5", nullptr},
    {"q50", "61x47", "cjpeg -quality 50 -sample 1x2", nullptr},
    {"q100", "61x47", "cjpeg -quality 100 -sample 1x1", nullptr},
    {"q100_gray", "61x47", "cjpeg -quality 100 -grayscale", nullptr},
    {"odd_17x9_s22", "17x9", "cjpeg -sample 2x2", nullptr},
    {"odd_17x9_s21", "17x9", "cjpeg -sample 2x1", nullptr},
    {"odd_17x9_s12", "17x9", "cjpeg -sample 1x2 -restart 1B", nullptr},
    {"odd_17x9_s11", "17x9", "cjpeg -sample 1x1", nullptr},
    {"one_1x1_s22", "1x1", "cjpeg -sample 2x2", nullptr},
    {"one_1x1_s11", "1x1", "cjpeg -sample 1x1", nullptr},
    {"one_1x1_gray", "1x1", "cjpeg -grayscale", nullptr},
    {"narrow_1x37_s21", "1x37", "cjpeg -sample 2x1", nullptr},
    {"flat_33x1_s12", "33x1", "cjpeg -sample 1x2", nullptr},
    {"big_203x131_s22", "203x131", "cjpeg -sample 2x2 -restart 5B", nullptr},
    {"im_s22", "61x47", "convert -quality 80 -sampling-factor 2x2", nullptr},
    {"im_s11_comment", "61x47", "convert -quality 90 -sampling-factor 1x1 -set comment im-comment",
     nullptr},
    {"im_gray", "61x47", "convert -colorspace gray -quality 70", nullptr},
};

// Inserts APP1 (300 bytes), an empty APP2 and APP15 after SOI.
bytes with_app_segments(const bytes &jpeg)
{
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    bytes app1 = {0xff, 0xe1, 0x01, 0x2e};
    app1.insert(app1.end(), 300, 0xff); // fill that looks like markers
    bytes rest = {0xff, 0xe2, 0x00, 0x02, 0xff, 0xef, 0x00, 0x05, 'x', 'y', 'z'};
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

class Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new scratch_dir;
        module_ = plor_host_module_load(module_path().c_str());
    }
    static void TearDownTestSuite()
    {
        plor_host_module_unload(module_);
        module_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        for (const char *tool : {"cjpeg", "djpeg", "wrjpgcom", "convert"})
            ASSERT_TRUE(require_tool(tool));
        ASSERT_NE(module_, nullptr)
            << "cannot load " << module_path() << ": " << plor_host_error_message();
        ASSERT_FALSE(dir_->path().empty());
    }

    static std::string source(const std::string &size)
    {
        std::string path = dir_->path() + "/src_" + size + ".ppm";
        if (!sources_[size]) {
            // A photo-like picture: a plasma fractal, a little blurred.
            std::string out;
            int rc = run_command("convert -size " + size + " -seed 5 plasma:fractal -blur 0x0.6 " +
                                     shell_quote(path),
                                 &out);
            EXPECT_EQ(rc, 0) << out;
            sources_[size] = true;
        }
        return path;
    }

    static std::string make(const corpus_entry &e)
    {
        std::string src = source(e.source);
        std::string out = dir_->path() + "/" + e.name + ".jpg";
        std::string cmd = e.command, post;
        if (size_t bar = cmd.find(" | "); bar != std::string::npos) {
            post = cmd.substr(bar);
            cmd = cmd.substr(0, bar);
        }
        std::string line =
            cmd.starts_with("cjpeg")
                ? cmd + " -baseline " + shell_quote(src) + post + " > " + shell_quote(out)
                : "convert " + shell_quote(src) + cmd.substr(7) + " " + shell_quote(out);
        std::string output;
        int rc = run_command(line, &output);
        EXPECT_EQ(rc, 0) << line << ": " << output;
        return out;
    }

    static scratch_dir *dir_;
    static plor_host_module *module_;
    static std::map<std::string, bool> sources_;
};

scratch_dir *Corpus::dir_ = nullptr;
plor_host_module *Corpus::module_ = nullptr;
std::map<std::string, bool> Corpus::sources_;

TEST_F(Corpus, DecodesCloseToDjpegAndAgreesEverywhere)
{
    std::map<std::string, bytes> decoded;
    std::vector<std::string> files;
    for (const corpus_entry &e : corpus) {
        std::string path = make(e);
        files.push_back(path);
        if (std::string(e.name) == "comment") {
            bytes spliced = with_app_segments(read_file(path));
            path = dir_->path() + "/app_segments.jpg";
            ASSERT_TRUE(write_file(path, spliced.data(), spliced.size()));
            files.push_back(path);
        }
    }
    for (const std::string &path : files) {
        std::string name = path.substr(dir_->path().size() + 1);
        name = name.substr(0, name.size() - 4);
        SCOPED_TRACE(name);

        // Through the loaded module, counting the host's allocations.
        decode_result m = decode_with_host(path);
        ASSERT_EQ(m.status, 0) << m.message;
        ASSERT_FALSE(m.slot_null);
        plor_host_stats st = plor_host_get_stats();
        EXPECT_EQ(st.allocations, st.allocations_at_bitmap)
            << "allocated while the scan was decoded";

        // The same source built into this program, from memory and from the
        // file; and the reference reader.
        decode_result b = decode_builtin(read_file(path));
        ASSERT_EQ(b.status, 0) << b.message;
        EXPECT_EQ(b.rgb, m.rgb) << "module and built-in reader differ";
        expect_same_result(decode_builtin_file(path), b, name + " from the file");
        expect_same_result(b, decode_reference(read_file(path)), name + " against the reference");

        // libjpeg-turbo's accurate integer transform, chroma repeated.
        std::string ref = dir_->path() + "/" + name + ".ref.ppm";
        std::string out;
        ASSERT_EQ(run_command("djpeg -dct int -nosmooth -outfile " + shell_quote(ref) + " " +
                                  shell_quote(path),
                              &out),
                  0)
            << out;
        unsigned w = 0, h = 0;
        bytes ref_rgb;
        ASSERT_TRUE(read_pnm(ref, w, h, ref_rgb));
        ASSERT_EQ(m.width, w);
        ASSERT_EQ(m.height, h);
        double p = psnr(m.rgb, ref_rgb);
        EXPECT_GE(p, 40.0) << "PSNR " << p << " dB";
        if (m.rgb.size() >= 3 && (name.starts_with("gray") || name.starts_with("im_gray") ||
                                  name.starts_with("one_1x1_gray"))) {
            for (size_t i = 0; i < m.rgb.size(); i += 3)
                ASSERT_TRUE(m.rgb[i] == m.rgb[i + 1] && m.rgb[i] == m.rgb[i + 2])
                    << "pixel " << i / 3;
        }
        decoded[name] = m.rgb;

        // plor-host writes the same pixels as a PPM.
        std::string ppm = dir_->path() + "/" + name + ".ppm";
        ASSERT_EQ(run_command(std::string(PLOR_HOST_PATH) + " " + shell_quote(path) + " " +
                                  shell_quote(ppm),
                              &out),
                  0)
            << out;
        bytes host_rgb;
        ASSERT_TRUE(read_pnm(ppm, w, h, host_rgb));
        EXPECT_EQ(host_rgb, m.rgb);
    }
    // Restart intervals, optimised tables and extra segments change the
    // coding, not the coefficients.
    for (const corpus_entry &e : corpus) {
        if (e.same_as) {
            EXPECT_EQ(decoded[e.name], decoded[e.same_as]) << e.name << " vs " << e.same_as;
        }
    }
    EXPECT_EQ(decoded["app_segments"], decoded["s22"]);
}

// Files far larger than the host's buffered window and the reader's block of
// input, noisy enough for long codes and large magnitudes, with restart
// markers every few MCUs: from the file and from memory, the same as the
// reference reader gives.
TEST_F(Corpus, LargeNoisyFilesGiveWhatTheReferenceGives)
{
    std::string src = dir_->path() + "/noisy_640x480.ppm";
    std::string out;
    ASSERT_EQ(
        run_command("convert -size 640x480 -seed 9 plasma:fractal -attenuate 0.8 +noise Gaussian " +
                        shell_quote(src),
                    &out),
        0)
        << out;
    const char *options[] = {
        "-sample 2x2 -quality 95 -restart 3B",
        "-sample 1x1 -quality 100 -optimize -restart 1",
        "-sample 2x1 -quality 90 -optimize",
        "-grayscale -quality 98 -restart 7B",
    };
    for (const char *o : options) {
        SCOPED_TRACE(o);
        std::string path = dir_->path() + "/noisy.jpg";
        ASSERT_EQ(run_command(std::string("cjpeg -baseline ") + o + " " + shell_quote(src) + " > " +
                                  shell_quote(path),
                              &out),
                  0)
            << out;
        bytes file = read_file(path);
        ASSERT_GT(file.size(), 100000u);
        decode_result reference = decode_reference(file);
        ASSERT_EQ(reference.status, 0) << reference.message;
        expect_same_result(decode_builtin(file), reference, "from memory");
        expect_same_result(decode_builtin_file(path), reference, "from the file");
        decode_result m = decode_with_host(path);
        expect_same_result(m, reference, "through the module");
    }
}

// Every cut of a few corpus files fails; random changes either decode or
// fail cleanly, and every one of them gives what the reference reader gives:
// the same first message, or the same pixels. The built-in reader runs under
// the sanitizers in that configuration.
TEST_F(Corpus, CutAndMutatedFilesGiveWhatTheReferenceGives)
{
    const corpus_entry bases[] = {
        {"m_gray", "24x16", "cjpeg -grayscale -restart 1B", nullptr},
        {"m_s22", "40x24", "cjpeg -sample 2x2 -restart 1B | wrjpgcom -comment c", nullptr},
        {"m_s21", "24x16", "cjpeg -sample 2x1 -optimize", nullptr},
        {"m_s12", "17x19", "cjpeg -sample 1x2 -quality 95", nullptr},
        {"m_q100", "33x21", "cjpeg -sample 2x2 -quality 100 -restart 2B", nullptr},
    };
    plor_host_set_bitmap_limit(4 << 20);
    uint32_t seed = 2024;
    auto rnd = [&] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 8;
    };
    int decoded = 0, failed = 0;
    std::map<std::string, int> messages;
    for (const corpus_entry &e : bases) {
        bytes file = read_file(make(e));
        ASSERT_GT(file.size(), 100u);
        ASSERT_EQ(decode_builtin(file).status, 0);
        for (size_t n = 0; n < file.size(); n++) {
            bytes cut(file.begin(), file.begin() + long(n));
            decode_result r = decode_builtin(cut);
            ASSERT_NE(r.status, 0) << e.name << " cut at " << n;
            expect_same_result(r, decode_reference(cut),
                               std::string(e.name) + " cut at " + std::to_string(n));
            if (HasFailure())
                return;
        }
        for (int i = 0; i < 1500; i++) {
            bytes m = file;
            int changes = 1 + int(rnd() % 4);
            for (int c = 0; c < changes; c++) {
                size_t at = rnd() % m.size();
                switch (rnd() % 6) {
                case 0:
                case 1: m[at] = uint8_t(rnd()); break;
                case 2:
                case 3: m[at] ^= uint8_t(1u << (rnd() % 8)); break;
                case 4: // a marker or a stuffed byte where data may be
                    m.insert(m.begin() + long(at), {0xff, uint8_t(rnd() % 3 ? 0 : rnd())});
                    break;
                default: m.erase(m.begin() + long(at)); break;
                }
                if (m.empty())
                    m.push_back(0xff);
            }
            decode_result r = decode_builtin(m);
            if (r.status == 0) {
                decoded++;
                ASSERT_EQ(r.rgb.size(), size_t(r.width) * r.height * 3);
            } else {
                failed++;
                ASSERT_TRUE(r.slot_null);
                messages[r.message]++;
            }
            expect_same_result(r, decode_reference(m),
                               std::string(e.name) + " mutation " + std::to_string(i));
            if (HasFailure())
                return;
        }
    }
    plor_host_set_bitmap_limit(uint64_t(1) << 30);
    // Both outcomes occur: the mutations reach the decoder, not just the
    // header checks; and so do the scan's own errors.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(failed, 100);
    for (const char *m : {"jpeg: invalid 0xFF in data stream", "jpeg: huffman decode fails",
                          "jpeg: too many coefficients in block", "jpeg: invalid maker"})
        EXPECT_GT(messages[m], 10) << m;
}

} // namespace
