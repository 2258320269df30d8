# Every row that scripts/bench reports, with its reference and its target: the one place targets
# are kept. A row is either
#   a pair: `ours` and `ref` are benchmark names of one program, run in the same process with
#   interleaved repetitions; their medians (CPU time, or `value` when a counter is named) are
#   compared; or
#   a counter row: one benchmark that measures its own work and reference alternately and reports
#   them as counters (`ours`, `ref`, and `ratio` when it gives the median of its windows' ratios).
# `ours` of a pair is a regular expression whose named groups fill `ref` and `label`; `{cls}` in it
# stands for the best processor class this machine runs (the kit's index, the camera library's name).
# `kind` "within": ratio = ours / ref, met when at most `target`; "faster": ratio = ref / ours (or
# ours / ref for a `value` that is a rate), met when at least `target`.

KIT_CLASSES = ["7", "6", "5", "4", "3", "2", "1", "0"]
LIBRARY_CLASSES = ["AVX512VBMI", "AVX512", "AVX2", "SSSE3", "Scalar"]

SIZES = "640x480|1920x1080|3840x2160"
OPENCV_COLOUR = "YUY2ToBGRA|YUY2ToBGR|YUY2ToGray|WeightedGrayC4|WeightedGrayC3"

PAIRS = [
    # Colour conversions (the kit).
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>[^/]+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/libyuv::[^/]+/{size}/cache",
         label="{op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>[^/]+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/traffic/{size}/cache",
         label="{op} {size} vs bare traffic", kind="within", target=1.3),
    dict(binary="primitives_colour_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>" + OPENCV_COLOUR + r")/zpk/cpu{cls}/(?P<size>640x480|1920x1080)/cache",
         ref=r"{op}/cv::cvtColor/{size}/cache", label="{op} {size} vs OpenCV", kind="faster", target=3),
    # Bit-depth conversions (the kit).
    dict(binary="primitives_depth_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>.+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/libyuv::[^/]+/{size}/cache",
         label="{op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_depth_bench", classes=KIT_CLASSES,
         ours=r"(?P<op>.+)/zpk/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"{op}/traffic/{size}/cache",
         label="{op} {size} vs bare traffic", kind="within", target=1.3),
    # Channel moves, copies and fills where libyuv has them.
    dict(binary="primitives_channel_bench", classes=KIT_CLASSES,
         ours=r"zpkiReorderChannels/(?P<op>[^/]+(/in-place)?)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv/{op}/{size}/cache", label="ReorderChannels {op} {size} vs libyuv", kind="within", target=1.2),
    dict(binary="primitives_copy_bench", classes=KIT_CLASSES,
         ours=r"zpkiCopyPlane_8u_C1/(?P<case>[^/]+/[^/]+)/cpu{cls}/(?P<size>[^/]+)/(?P<res>cache|dram)",
         ref=r"libyuv::CopyPlane/{case}/{size}/{res}", label="CopyPlane {case} {size} {res} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_fill_bench", classes=KIT_CLASSES,
         ours=r"zpkiFill_(?P<op>[^/]+)/(?P<case>[^/]+)/cpu{cls}/(?P<size>[^/]+)/(?P<res>cache|dram)",
         ref=r"libyuv::SetPlane/{case}/{size}/{res}", label="Fill {op} {case} {size} {res} vs libyuv",
         kind="within", target=1.2),
    # Mirrors.
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlip/(?P<fmt>[^/]+)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv/{fmt}/{axis}/{size}/cache", label="Flip {fmt} {axis} {size} vs libyuv", kind="within",
         target=1.2),
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlip/(?P<fmt>[^/]+)/(?P<axis>axis\d)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic/{fmt}/{size}/cache", label="Flip {fmt} {axis} {size} vs bare traffic", kind="within",
         target=1.3),
    dict(binary="primitives_mirror_bench", classes=KIT_CLASSES,
         ours=r"zpkiFlipYUY2_8u_C2/cpu{cls}/(?P<size>[^/]+)/cache", ref=r"traffic/YUY2/{size}/cache",
         label="FlipYUY2 {size} vs bare traffic", kind="within", target=1.3),
    # Transposes: the aligned case streams only where both images exceed the cache the processor
    # reports, so it is held to the cached traffic like the others.
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>[^/]+)/(?P<case>aligned|misaligned|aligned-cached)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"traffic/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs bare traffic", kind="within",
         target=1.3),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/8u_C1/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv::TransposePlane/8u_C1/{size}/cache", label="Transpose 8u_C1 {case} {size} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/8u_C4/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"libyuv::ARGBRotate90/8u_C4/{size}/cache", label="Transpose 8u_C4 {case} {size} vs libyuv",
         kind="within", target=1.2),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>8u_C3|16u_C1)/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"cv::transpose/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs OpenCV", kind="faster",
         target=3),
    dict(binary="primitives_transpose_bench", classes=KIT_CLASSES,
         ours=r"zpkiTransposeImage/(?P<fmt>8u_C4|16u_C4)/(?P<case>aligned|misaligned)/cpu{cls}/(?P<size>[^/]+)/cache",
         ref=r"memcpy/{fmt}/{size}/cache", label="Transpose {fmt} {case} {size} vs memcpy", kind="within",
         target=1.3),
    # Half precision and the resampler (the kit).
    dict(binary="primitives_convert_bench", classes=KIT_CLASSES, ours=r"(?P<op>HalfToFloat|FloatToHalf)/cpu:{cls}",
         ref=r"F16c{op}", label="{op} vs F16C", kind="faster", target=0.8),
    dict(binary="primitives_audio_bench", classes=KIT_CLASSES,
         ours=r"zpksResamplePolyphaseFixed_16s/16000to48000/cpu{cls}", ref=r"soxr/16000to48000/LQ",
         label="Resampler 16 to 48 kHz vs soxr's lowest recipe (output rate)", kind="faster", target=0.5,
         value="out_samples_per_s"),
    # The camera library's conversions (its best class).
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"(?P<op>HXConvertRaw10ToLuminance16)/{cls}/(?P<size>[^/]+)", ref=r"memcpy/output-of-{op}/{size}",
         label="{op} {size} vs memcpy of its output", kind="within", target=2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"(?P<op>HXConvert(?!Raw10ToLuminance16)[^/]+)/{cls}/(?P<size>[^/]+)", ref=r"traffic/of-{op}/{size}",
         label="{op} {size} vs bare traffic", kind="within", target=1.3),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToBGRA8/{cls}/(?P<size>[^/]+)", ref=r"libyuv::YUY2ToARGB/{size}",
         label="HXConvertYUY2ToBGRA8 {size} vs libyuv", kind="within", target=1.2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToLuminance8/{cls}/(?P<size>[^/]+)", ref=r"libyuv::YUY2ToY/{size}",
         label="HXConvertYUY2ToLuminance8 {size} vs libyuv", kind="within", target=1.2),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToBGRA8/{cls}/(?P<size>[^/]+)", ref=r"cv::cvtColor/YUV2BGRA_YUY2/{size}",
         label="HXConvertYUY2ToBGRA8 {size} vs OpenCV", kind="faster", target=3),
    dict(binary="hxapi_image_bench", classes=LIBRARY_CLASSES,
         ours=r"HXConvertYUY2ToRGB8/{cls}/(?P<size>[^/]+)", ref=r"cv::cvtColor/YUV2RGB_YUY2/{size}",
         label="HXConvertYUY2ToRGB8 {size} vs OpenCV", kind="faster", target=3),
]

COUNTERS = [
    dict(binary="platform_com_remote_bench", bench=r"BM_NullCall/.*", label="COM null call vs minimal call (median)",
         ours="call_us", ref="minimal_us", ratio="ratio", kind="within", target=1.3),
    dict(binary="platform_com_remote_bench", bench=r"BM_Callbacks1000PerSecond/.*",
         label="COM callbacks 1000/s, CPU per round trip vs minimal callback", ours="callback_cpu_us",
         ref="minimal_cpu_us", ratio="ratio", kind="within", target=1.3),
    dict(binary="service_capture_bench", bench=r"frameToEveryClient/group:(?P<group>\d)/clients:5/.*",
         label="Service share, group {group}, 5 clients vs 1.25 W5 + 0.1 memcpy", ours="p50_us", ref="target_us",
         ratio="vs_target", kind="within", target=1.0),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/(?P<n>\d+)/.*",
         label="Client per frame, {n} clients vs R", ours="client_us", ref="r_us", ratio="client_vs_r",
         kind="within", target=1.5),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/(?P<n>5|12)/.*",
         label="Service CPU per extra client, {n} clients vs calls x minimal callback", ours="service_us",
         ref="calls_us", ratio="service_vs_calls", kind="within", target=1.3),
    dict(binary="service_frames_bench", bench=r"BM_ServiceFrames/12/.*",
         label="Service CPU per extra client, growth 5 to 12 clients", ours="service_us", ratio="growth",
         kind="within", target=1.0),
    dict(binary="capture_module_bench", bench=r"BM_SynchronisedSamples/mirrored:(?P<m>\d)/sdk_major:(?P<v>\d+)/.*",
         label="Camera module per frame, mirrored {m}, SDK {v} vs paced copy", ours="module_us",
         ref="memcpy_paced_us", ratio="module_vs_paced", kind="within", target=1.5),
    dict(binary="service_admission_bench", bench=r"BM_RefusedVsAdmittedClient/.*",
         label="AddClient refused for an unoffered profile vs admitted (median)", ours="refused_us",
         ref="admitted_us", ratio="ratio", kind="within", target=1.0),
    dict(binary="service_admission_bench", bench=r"BM_RemoteLockUnLockBound/.*",
         label="Remote Lock+UnLock with the bound of locked blocks vs without (median)", ours="bound_us",
         ref="unbounded_us", ratio="ratio", kind="within", target=1.05),
    dict(binary="sourceprovider_bench", bench=r"BM_ColourThroughTheProvider/.*",
         label="Source provider colour path, added over direct vs two paced copies", ours="added_us",
         ref="two_paced_us", ratio="added_vs_paced", kind="within", target=1.25),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, service RUNNING to every provider's first frame vs 5 s", ours="return_s",
         ref="target_return_s", ratio="return_vs_target", kind="within", target=1.0),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, camera plug to every provider's first frame vs 5 s", ours="plug_return_s",
         ref="target_return_s", ratio="plug_vs_target", kind="within", target=1.0),
    dict(binary="sourceprovider_bench", bench=r"BM_ProvidersReturn/.*",
         label="Source providers, host Stop after a service kill vs 0.2 s", ours="stop_after_kill_s",
         ref="target_stop_s", ratio="stop_vs_target", kind="within", target=1.0),
]
