#include "screen/remote_control_h264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace remote_control_h264 {

namespace {

constexpr uint32_t min_bit_rate = 1'500'000;
constexpr uint32_t max_bit_rate = 6'000'000;
constexpr float frame_rate = 30;

class OpenH264 final : public H264Encoder {
public:
    OpenH264(uint32_t width, uint32_t height) : m_width(width), m_height(height) {}
    ~OpenH264() override {
        if (m_encoder != nullptr) {
            m_encoder->Uninitialize();
            WelsDestroySVCEncoder(m_encoder);
        }
    }

    std::expected<void, std::string> open() {
        if (WelsCreateSVCEncoder(&m_encoder) != 0 || m_encoder == nullptr)
            return std::unexpected(std::string("no encoder"));
        // Its warnings go to standard error; only errors matter here.
        int trace = WELS_LOG_ERROR;
        m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        SEncParamExt params{};
        m_encoder->GetDefaultParams(&params);
        const uint32_t rate = bit_rate(m_width, m_height);
        params.iUsageType = CAMERA_VIDEO_REAL_TIME;
        params.iPicWidth = static_cast<int>(m_width);
        params.iPicHeight = static_cast<int>(m_height);
        params.iTargetBitrate = static_cast<int>(rate);
        params.iMaxBitrate = static_cast<int>(data_rate_limit(rate) * 8);
        params.iRCMode = RC_BITRATE_MODE;
        params.fMaxFrameRate = frame_rate;
        params.iSpatialLayerNum = 1;
        params.iTemporalLayerNum = 1;
        params.iComplexityMode = LOW_COMPLEXITY;
        // Key frames come by time (a still screen sends few frames), not by count.
        params.uiIntraPeriod = 0;
        params.iNumRefFrame = 1;
        params.eSpsPpsIdStrategy = CONSTANT_ID;
        params.bPrefixNalAddingCtrl = false;
        params.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline has no CABAC
        // Skipping a picture when the budget is spent is what holds the bit rate on a screen that keeps
        // changing; without it the stream ran at twice its target. The frame side sends a skipped picture
        // again once the screen is still.
        params.bEnableFrameSkip = true;
        // One core's worth: the capture thread encodes, and more threads on a busy machine only wait.
        params.iMultipleThreadIdc = 1;
        params.bEnableDenoise = false;
        // Unchanged areas (most of a screen, most of the time) go as skipped blocks without a search.
        params.bEnableBackgroundDetection = true;
        params.bEnableAdaptiveQuant = false;
        params.bEnableSceneChangeDetect = false;
        // Screen text has hard edges that the deblocking filter only blurs, and the filter is a sixth of
        // the encoder's time.
        params.iLoopFilterDisableIdc = 1;
        // Finer quantisers than this buy little on a screen and cost time and bits on every block.
        params.iMinQp = 24;
        params.bEnableLongTermReference = false;
        SSpatialLayerConfig& layer = params.sSpatialLayers[0];
        layer.iVideoWidth = params.iPicWidth;
        layer.iVideoHeight = params.iPicHeight;
        layer.fFrameRate = frame_rate;
        layer.iSpatialBitrate = params.iTargetBitrate;
        layer.iMaxSpatialBitrate = params.iMaxBitrate;
        layer.uiProfileIdc = PRO_BASELINE;
        layer.uiLevelIdc = LEVEL_UNKNOWN;
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        if (m_encoder->InitializeExt(&params) != cmResultSuccess)
            return std::unexpected(std::string("encoder refused its settings"));
        int format = videoFormatI420;
        m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        return {};
    }

    uint32_t width() const override { return m_width; }
    uint32_t height() const override { return m_height; }

    std::expected<AccessUnit, std::string> encode(const remote_control_convert::I420& picture, bool key_frame,
                                                  std::chrono::steady_clock::time_point at) override {
        if (picture.width != m_width || picture.height != m_height)
            return std::unexpected(std::string("picture of another size"));
        if (!m_last_key || at - *m_last_key >= max_key_frame_interval) key_frame = true;
        if (key_frame) m_encoder->ForceIntraFrame(true);
        SSourcePicture source{};
        source.iColorFormat = videoFormatI420;
        source.iPicWidth = static_cast<int>(m_width);
        source.iPicHeight = static_cast<int>(m_height);
        source.iStride[0] = static_cast<int>(picture.width);
        source.iStride[1] = static_cast<int>(picture.chroma_width());
        source.iStride[2] = static_cast<int>(picture.chroma_width());
        // openh264 reads the planes only.
        source.pData[0] = const_cast<uint8_t*>(picture.y.data());
        source.pData[1] = const_cast<uint8_t*>(picture.u.data());
        source.pData[2] = const_cast<uint8_t*>(picture.v.data());
        source.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        SFrameBSInfo info{};
        if (m_encoder->EncodeFrame(&source, &info) != cmResultSuccess)
            return std::unexpected(std::string("encoding failed"));
        AccessUnit unit;
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return unit;
        unit.key_frame = info.eFrameType == videoFrameTypeIDR;
        for (int layer = 0; layer < info.iLayerNum; ++layer) {
            const SLayerBSInfo& bits = info.sLayerInfo[layer];
            size_t size = 0;
            for (int nal = 0; nal < bits.iNalCount; ++nal) size += static_cast<size_t>(bits.pNalLengthInByte[nal]);
            unit.annex_b.insert(unit.annex_b.end(), bits.pBsBuf, bits.pBsBuf + size);
        }
        if (unit.key_frame) m_last_key = at;
        return unit;
    }

private:
    uint32_t m_width;
    uint32_t m_height;
    ISVCEncoder* m_encoder = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_last_key;
};

}  // namespace

uint32_t bit_rate(uint32_t width, uint32_t height) {
    const double product = static_cast<double>(width) * static_cast<double>(height) * 1.6;
    const auto truncated = product >= 4294967295.0 ? uint32_t{0xffffffff} : static_cast<uint32_t>(product);
    return std::clamp(truncated, min_bit_rate, max_bit_rate);
}

uint32_t data_rate_limit(uint32_t rate) { return rate / 8 + rate / 16; }

std::expected<std::unique_ptr<H264Encoder>, std::string> openh264(uint32_t width, uint32_t height) {
    auto encoder = std::make_unique<OpenH264>(width, height);
    if (auto opened = encoder->open(); !opened) return std::unexpected(opened.error());
    return encoder;
}

std::vector<uint8_t> nal_types(const std::vector<uint8_t>& annex_b) {
    std::vector<uint8_t> types;
    for (size_t at = 0; at + 3 < annex_b.size(); ++at) {
        if (annex_b[at] == 0 && annex_b[at + 1] == 0 && annex_b[at + 2] == 1) {
            types.push_back(annex_b[at + 3] & 0x1f);
            at += 3;
        }
    }
    return types;
}

}  // namespace remote_control_h264
