// PNG and JPEG for usbcam.exe, through the Windows Imaging Component every Windows has since
// Vista: nothing more to ship beside the program.
#ifdef _WIN32

// windows.h first
#include <windows.h>
#include <initguid.h>  // defines the GUIDs of wincodec.h in this file
#include <objbase.h>
#include <wincodec.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "picture.h"

namespace usbcam {
namespace {

// Releases a COM pointer when it goes.
template <class T>
class Com {
  public:
    Com() = default;
    ~Com() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    // A copy would release the same pointer a second time.
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    // For out-parameters of COM calls. It does not release a pointer already held, so use it once,
    // on an empty holder.
    T** put() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

  private:
    T* p_ = nullptr;
};

// Turns a failed HRESULT into an exception naming the format and the step. Success codes other
// than S_OK, such as S_FALSE, pass.
void check(HRESULT hr, const char* format, const char* step) {
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
        throw std::runtime_error(std::string("cannot encode ") + format + ": " + step +
                                 " failed (HRESULT " + code + ")");
    }
}

// COM for this thread while it lives (an earlier initialisation of either kind serves as well).
class ComThread {
  public:
    ComThread() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        started_ = SUCCEEDED(hr);  // S_FALSE too: it must be balanced
        // RPC_E_CHANGED_MODE means that the thread already runs COM in the other threading mode.
        // That serves here, but this call added no reference, so started_ stays false and the
        // destructor leaves COM alone.
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
            check(hr, "the picture", "starting COM");
        }
    }
    ~ComThread() {
        if (started_) {
            CoUninitialize();
        }
    }
    ComThread(const ComThread&) = delete;
    ComThread& operator=(const ComThread&) = delete;

  private:
    bool started_ = false;
};

// The picture in `container` (PNG or JPEG); quality 1 to 100 for JPEG, 0 for PNG.
std::vector<unsigned char> encode(const Picture& p, const GUID& container, const char* format,
                                  int quality) {
    if (p.empty()) {
        throw std::runtime_error(std::string("cannot encode ") + format + ": no picture");
    }
    // Declared before the COM pointers so that it is destroyed after them: the interfaces must be
    // released before CoUninitialize.
    ComThread com;
    Com<IWICImagingFactory> factory;
    check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())),
          format, "starting the Windows Imaging Component");
    Com<IStream> stream;
    // TRUE hands the memory block to the stream, which frees it on its last release; hence the
    // bytes are copied out before returning.
    check(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), format, "making a memory stream");
    Com<IWICBitmapEncoder> encoder;
    check(factory->CreateEncoder(container, nullptr, encoder.put()), format, "finding the encoder");
    check(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache), format,
          "starting the encoder");
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> options;
    check(encoder->CreateNewFrame(frame.put(), options.put()), format, "making a frame");
    // Encoder options count only if they are written before the frame is initialised with them, so
    // this block must stay ahead of frame->Initialize.
    if (quality > 0 && options.get() != nullptr) {
        PROPBAG2 option{};
        option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_R4;
        // WIC takes the quality as a fraction from 0 to 1: 85 becomes 0.85.
        value.fltVal = static_cast<float>(quality) / 100.0f;
        check(options->Write(1, &option, &value), format, "setting the quality");
    }
    check(frame->Initialize(options.get()), format, "starting the frame");
    check(frame->SetSize(static_cast<UINT>(p.width), static_cast<UINT>(p.height)), format,
          "setting the size");
    // SetPixelFormat also writes to its argument: an encoder that lacks the format puts its
    // nearest one there and still succeeds. The comparison below catches that, since the bytes
    // handed over would be misread.
    WICPixelFormatGUID pixels = GUID_WICPixelFormat24bppBGR;
    check(frame->SetPixelFormat(&pixels), format, "setting the pixel format");
    if (!IsEqualGUID(pixels, GUID_WICPixelFormat24bppBGR)) {
        throw std::runtime_error(std::string("cannot encode ") + format +
                                 ": the encoder takes no 24-bit BGR pixels");
    }
    // WIC's 24-bit pixels are blue, green, red.
    std::vector<unsigned char> bgr(p.rgb.size());
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
        bgr[i] = p.rgb[i + 2];
        bgr[i + 1] = p.rgb[i + 1];
        bgr[i + 2] = p.rgb[i];
    }
    // The rows in bgr are packed, so the stride is exactly three bytes a pixel: 1920 for a width
    // of 640.
    const UINT stride = static_cast<UINT>(p.width) * 3;
    check(frame->WritePixels(static_cast<UINT>(p.height), stride, static_cast<UINT>(bgr.size()),
                             bgr.data()),
          format, "writing the pixels");
    // The order is fixed: the frame is committed first, then the encoder, which completes the file
    // in the stream.
    check(frame->Commit(), format, "finishing the frame");
    check(encoder->Commit(), format, "finishing the file");

    STATSTG stat{};
    // STATFLAG_NONAME leaves out the stream's name, which the caller would otherwise have to free.
    check(stream->Stat(&stat, STATFLAG_NONAME), format, "measuring the result");
    std::vector<unsigned char> out(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    // Writing moved the stream's position, so it goes back to the start before the read.
    check(stream->Seek(start, STREAM_SEEK_SET, nullptr), format, "reading the result");
    ULONG read = 0;
    check(stream->Read(out.data(), static_cast<ULONG>(out.size()), &read), format,
          "reading the result");
    // Keeps only the bytes that were really read, should the read come up short of the measured
    // size.
    out.resize(read);
    return out;
}

}  // namespace

std::vector<unsigned char> to_png(const Picture& p) {
    return encode(p, GUID_ContainerFormatPng, "PNG", 0);
}

std::vector<unsigned char> to_jpeg(const Picture& p, int quality) {
    // Raised to at least 1 because encode takes 0 as "no quality option", which would leave a JPEG
    // at the encoder's default quality.
    return encode(p, GUID_ContainerFormatJpeg, "JPEG", quality < 1 ? 1 : quality);
}

}  // namespace usbcam

#endif  // _WIN32
