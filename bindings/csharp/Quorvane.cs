// quorvane for C# hosts (.NET, Mono, Unity): the library's C interface in one file to drop in.
//
// The library is loaded as "quorvane" (libquorvane.so, libquorvane.dylib or quorvane.dll on the
// loader's path, or a Unity plugin of that name). Everything here follows the C header's
// conventions: sizes are UIntPtr (size_t), bools cross as one byte, strings coming back are read
// from the library's memory and never freed by the marshaller, and every failure becomes a
// QuorvaneException carrying quorvane_last_error(). Handles are SafeHandles, so a forgotten
// Dispose() is cleaned up by the finalizer, and a classifier stays alive while any scan context
// made from it does.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvane
{
    /// <summary>A call into the library failed; the message is the library's own.</summary>
    public sealed class QuorvaneException : Exception
    {
        public QuorvaneException(string message) : base(message) { }
    }

    public enum Palette { Binary = 0, NipySpectral = 1, Viridis = 2, Plasma = 3 }

    public enum LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 }

    /// <summary>Pixel layouts of a frame or output picture; Grey is input only.</summary>
    public enum PixelFormat { Rgb = 0, Bgr = 1, Rgba = 2, Bgra = 3, Grey = 4 }

    [Flags]
    public enum ImageFlags : uint
    {
        None = 0,
        /// <summary>The buffer's first row is the picture's bottom row (Unity textures, BMP).</summary>
        BottomUp = 1
    }

    public enum ScanMode { Heatmap = 0, Detector = 1 }

    public enum View { Heat = 0, Depth = 1 }

    public enum ColourScale { Frame = 0, Fixed = 1, ZeroCentre = 2 }

    /// <summary>Option keys of a scan context (QUORVANE_OPT_*).</summary>
    public enum ContextOption
    {
        MinFaceFactor = 1, Palette = 2, DebugDump = 3, Threads = 4, Mode = 5, ScaleFactor = 6,
        MinSize = 7, View = 8, StageFirst = 9, StageLast = 10, ColourScale = 11, RangeLo = 12,
        RangeHi = 13, Explain = 14, RecordWindows = 15
    }

    /// <summary>What became of an evaluated window (QUORVANE_VERDICT_*).</summary>
    public enum Verdict { Rejected = 0, Accepted = 1, LowContrast = 2 }

    /// <summary>One evaluated window of a scan: its box in frame pixels, its level and
    /// position there, the stages it ran (Depth), the stage that stopped it (or the last) with
    /// that stage's sum and threshold, and its verdict.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Window
    {
        public Box Box;
        public uint Level;
        public uint X, Y;
        public int Depth;
        public int Stage;
        public double Sum;
        public double Threshold;
        public int VerdictCode;
        private uint reserved_;

        public Verdict Verdict { get { return (Verdict)VerdictCode; } }
        /// <summary>Sum minus threshold: below 0 the stage rejected the window.</summary>
        public double Margin { get { return Sum - Threshold; } }
    }

    /// <summary>One stage of a traced window; its nodes are Nodes[FirstNode …].</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TraceStage
    {
        public double Sum;
        public double Threshold;
        public int PassedFlag;
        public uint FirstNode;
        public uint NodeCount;
        private uint reserved_;

        public bool Passed { get { return PassedFlag != 0; } }
    }

    /// <summary>One node of a weak classifier's tree as a traced window took it.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TraceNode
    {
        public uint Stage;
        public uint Weak;
        public uint Node;
        public int FiredFlag;
        /// <summary>Index in the file's feature pool, -1 when it gave none.</summary>
        public long Feature;
        /// <summary>The feature value as compared (detector mode: normalised).</summary>
        public double Value;
        public double Threshold;
        /// <summary>The leaf added to the stage sum, when LeafTaken.</summary>
        public double Leaf;
        public int LeafTakenFlag;
        public int TiltedFlag;
        public uint FirstRect;
        public uint RectCount;

        public bool Fired { get { return FiredFlag != 0; } }
        public bool LeafTaken { get { return LeafTakenFlag != 0; } }
        public bool Tilted { get { return TiltedFlag != 0; } }
    }

    /// <summary>A rectangle of a traced node's feature in cascade-window pixels.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TraceRect
    {
        public int X, Y, Width, Height;
        public int Weight;
        private uint reserved_;
    }

    /// <summary>One window's whole evaluation (ScanContext.Explain).</summary>
    public sealed class Explanation
    {
        public uint Level;
        public ulong WindowSize;
        public double Scale;
        /// <summary>The window evaluated and its fate.</summary>
        public Window Window;
        /// <summary>Whether the box asked for is the window's own.</summary>
        public bool Exact;
        /// <summary>Detector mode: the window's variance normalisation factor.</summary>
        public double Norm;
        public double Margin;
        public TraceStage[] Stages;
        public TraceNode[] Nodes;
        public TraceRect[] Rects;

        public Verdict Verdict { get { return Window.Verdict; } }
    }

    /// <summary>A window in frame pixels.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Box
    {
        public int X, Y, Width, Height;

        public Box(int x, int y, int width, int height) { X = x; Y = y; Width = width; Height = height; }

        public override string ToString() { return "[" + X + ", " + Y + ", " + Width + ", " + Height + "]"; }
    }

    /// <summary>One window size of a scan (detector mode: one pyramid level).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Level
    {
        /// <summary>Window side in frame pixels.</summary>
        public ulong WindowSize;
        /// <summary>Frame pixels per pixel of the resized frame.</summary>
        public double Scale;
        public uint ResizedWidth;
        public uint ResizedHeight;
        /// <summary>Window positions evaluated.</summary>
        public ulong Positions;
    }

    /// <summary>One split of a weak classifier's tree: a child above 0 is the index of the next
    /// node, one at or below 0 the leaf at index -child; Left is taken below the threshold.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Node
    {
        public int Left;
        public int Right;
        public ulong Feature;
        public double Threshold;
    }

    /// <summary>A weighted rectangle in window pixels; for a tilted feature (X, Y) is its top
    /// corner, Width runs down-right and Height down-left.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct FeatureRect
    {
        public uint X, Y, Width, Height;
        public int Weight;
        private uint reserved_;
    }

    /// <summary>A weak classifier. The default scan reads its first split (Feature, Threshold,
    /// Rects, the first two leaves); the detector reads every node.</summary>
    public sealed class WeakClassifier
    {
        /// <summary>The first split's feature index; -1 when the nodes cannot be read.</summary>
        public long Feature;
        public double Threshold;
        public bool Tilted;
        public FeatureRect[] Rects;
        public Node[] Nodes;
        public double[] Leaves;
    }

    public sealed class Stage
    {
        public int Index;
        public double Threshold;
        public ulong MaxWeakCount;
        public WeakClassifier[] WeakClassifiers;
    }

    /// <summary>The cascade's facts (Classifier.Info()); ranges of an empty set are 0 to 0.</summary>
    public sealed class CascadeInfo
    {
        public int WindowWidth, WindowHeight;
        public ulong StageCount, WeakCount, NodeCount, TreeCount, FeatureCount, TiltedFeatureCount,
                     TiltedWeakCount, RectCount;
        /// <summary>The most tree nodes in one weak classifier.</summary>
        public int MaxNodes;
        public double LeafMin, LeafMax, NodeThresholdMin, NodeThresholdMax, StageThresholdMin,
                      StageThresholdMax;
        public int WeightMin, WeightMax;
        public int LeavesMin, LeavesMax;
        /// <summary>Null when the detector mode can scan the cascade, else why it cannot.</summary>
        public string DetectorProblem;
        /// <summary>Per stage: its weak classifier count and threshold.</summary>
        public ulong[] StageWeakCounts;
        public double[] StageThresholds;
    }

    /// <summary>A picture the library drew: packed RGB, rows from the top.</summary>
    public sealed class Picture
    {
        public int Width, Height;
        public byte[] Rgb;
    }

    /// <summary>What Classifier.Atlas() and WeightMap() draw.</summary>
    public sealed class PictureOptions
    {
        /// <summary>Picture pixels per window pixel; 0: automatic.</summary>
        public int Cell;
        /// <summary>The stages drawn, inclusive; LastStage -1 is the last one.</summary>
        public int FirstStage;
        public int LastStage = -1;
        /// <summary>Cells per row; 0: a picture about 4:3.</summary>
        public int Columns;
        /// <summary>Atlas: one cell per weak classifier instead of per stage.</summary>
        public bool PerWeak;
        /// <summary>Weight map: one map per stage instead of one for all.</summary>
        public bool PerStage;
        /// <summary>Weight map palette; Diverging is the value 16 (see DivergingPalette).</summary>
        public int Palette = (int)Quorvane.Palette.Plasma;
        public bool Labels = true;
        /// <summary>Atlas: a packed RGB picture of UnderWidth x UnderHeight shown grey under the
        /// features, resized to the window; null for plain grey.</summary>
        public byte[] Under;
        public int UnderWidth, UnderHeight;

        public const int DivergingPalette = 16;
    }

    /// <summary>
    /// How a frame or picture lies in memory: its size, pixel format, the distance between rows
    /// in bytes (0: packed; negative: rows stored bottom-up from the buffer's start) and flags.
    /// </summary>
    public struct ImageLayout
    {
        public int Width;
        public int Height;
        public PixelFormat Format;
        public long Stride;
        public ImageFlags Flags;

        public ImageLayout(int width, int height, PixelFormat format, long stride = 0,
                           ImageFlags flags = ImageFlags.None)
        {
            Width = width; Height = height; Format = format; Stride = stride; Flags = flags;
        }

        /// <summary>Unity's TextureFormat.RGBA32 as GetRawTextureData() holds it: packed RGBA,
        /// rows from the bottom.</summary>
        public static ImageLayout UnityRgba32(int width, int height)
        {
            return new ImageLayout(width, height, PixelFormat.Rgba, 0, ImageFlags.BottomUp);
        }

        public static int BytesPerPixel(PixelFormat format)
        {
            switch (format)
            {
                case PixelFormat.Rgb: case PixelFormat.Bgr: return 3;
                case PixelFormat.Rgba: case PixelFormat.Bgra: return 4;
                case PixelFormat.Grey: return 1;
                default: throw new ArgumentOutOfRangeException("format", format, "unknown pixel format");
            }
        }

        internal NativeMethods.Image ToNative(IntPtr data, long length)
        {
            if (Width < 0 || Height < 0)
                throw new ArgumentOutOfRangeException("layout", "width and height must not be negative");
            if (length < 0)
                throw new ArgumentOutOfRangeException("length", "length must not be negative");
            NativeMethods.Image image;
            image.struct_size = (uint)Marshal.SizeOf(typeof(NativeMethods.Image));
            image.width = (uint)Width;
            image.height = (uint)Height;
            image.format = (int)Format;
            image.stride = Stride;
            image.flags = (uint)Flags;
            image.reserved = 0;
            image.data = data;
            image.length = new UIntPtr((ulong)length);
            return image;
        }
    }

    /// <summary>The raw P/Invoke declarations, as the C header has them.</summary>
    public static class NativeMethods
    {
#if UNITY_IOS && !UNITY_EDITOR
        // iOS links native plugins statically.
        public const string LibraryName = "__Internal";
#else
        public const string LibraryName = "quorvane";
#endif

        [StructLayout(LayoutKind.Sequential)]
        public struct Image
        {
            public uint struct_size;
            public uint width;
            public uint height;
            public int format;
            public long stride;
            public uint flags;
            public uint reserved;
            public IntPtr data;
            public UIntPtr length;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogFn(IntPtr userData, int level, IntPtr target, IntPtr file, uint line,
                                   IntPtr message);

        // The path is passed as NUL-terminated UTF-8 bytes: string marshalling would use the
        // system's ANSI code page on Windows.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern ClassifierHandle classifier_new(byte[] utf8Path);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int test(int x);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void scan_image(ClassifierHandle haar, UIntPtr width, UIntPtr height,
                                             IntPtr input, IntPtr buffer, UIntPtr length,
                                             UIntPtr minFaceFactor,
                                             [MarshalAs(UnmanagedType.U1)] bool debug);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_scan_image_palette(
            ClassifierHandle haar, UIntPtr width, UIntPtr height, IntPtr input, IntPtr buffer,
            UIntPtr length, UIntPtr minFaceFactor, [MarshalAs(UnmanagedType.U1)] bool debug,
            int palette);

        // Returned strings are IntPtr: declaring string would make the marshaller free the
        // library's own memory.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr quorvane_last_error();

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_classifier_free(IntPtr haar);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr quorvane_version();

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_set_log_sink(LogFn fn, IntPtr userData, int maxLevel);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_set_quiet([MarshalAs(UnmanagedType.U1)] bool quiet);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern ScanContextHandle quorvane_context_new(ClassifierHandle haar);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_context_free(IntPtr ctx);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_set_int(ScanContextHandle ctx, int key, long value);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_set_double(ScanContextHandle ctx, int key, double value);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_get_int(ScanContextHandle ctx, int key, out long value);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_get_double(ScanContextHandle ctx, int key, out double value);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_scan(ScanContextHandle ctx, ref Image input, ref Image output);

        // The same export with output NULL: no picture, raw results only.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, EntryPoint = "quorvane_context_scan")]
        public static extern int quorvane_context_scan_no_output(ScanContextHandle ctx, ref Image input, IntPtr output);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr quorvane_context_drawing(ScanContextHandle ctx, out uint width, out uint height);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr quorvane_context_depth(ScanContextHandle ctx, out uint width, out uint height);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_counts(ScanContextHandle ctx, out int accepted, out int rejected);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_levels(ScanContextHandle ctx, [Out] Level[] output, UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_detections(ScanContextHandle ctx, [Out] Box[] output, UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_grouped(ScanContextHandle ctx, int minNeighbours, double eps,
                                                              [Out] Box[] output, UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_memory(ScanContextHandle ctx);

        [StructLayout(LayoutKind.Sequential)]
        public struct Trace
        {
            public uint StructSize;
            public uint Level;
            public ulong WindowSize;
            public double Scale;
            public Window Window;
            public int Exact;
            public uint Reserved;
            public double Norm;
            public double Margin;
            public uint StageCount;
            public uint NodeCount;
            public uint RectCount;
            public uint Reserved2;
        }

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_confidences(ScanContextHandle ctx, int minNeighbours, double eps,
                                                                   [Out] Box[] boxes, [Out] int[] levels,
                                                                   [Out] double[] weights, UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_windows(ScanContextHandle ctx, int minDepth, [Out] Window[] output,
                                                              UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_skipped(ScanContextHandle ctx, [Out] ulong[] output, UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_trace(ScanContextHandle ctx, Box box, ref Trace trace,
                                                        [Out] TraceStage[] stages, UIntPtr stageCapacity,
                                                        [Out] TraceNode[] nodes, UIntPtr nodeCapacity,
                                                        [Out] TraceRect[] rects, UIntPtr rectCapacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_context_why_missed(ScanContextHandle ctx, Box box, double minIou,
                                                                 [Out] Window[] output, [Out] double[] iou,
                                                                 UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_context_explain_picture(ScanContextHandle ctx, Box box, int stage,
                                                                  [Out] byte[] rgb, UIntPtr length,
                                                                  out uint width, out uint height);

        // Cascade contents and pictures.
        [StructLayout(LayoutKind.Sequential)]
        public struct CascadeInfo
        {
            public uint struct_size, window_width, window_height, max_nodes;
            public ulong stage_count, weak_count, node_count, tree_count, feature_count,
                         tilted_feature_count, tilted_weak_count, rect_count;
            public double leaf_min, leaf_max, node_threshold_min, node_threshold_max,
                          stage_threshold_min, stage_threshold_max;
            public int weight_min, weight_max;
            public uint leaves_min, leaves_max;
            public int detector_readable;
            public uint reserved;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct StageInfo
        {
            public uint struct_size, reserved;
            public ulong weak_count, max_weak_count;
            public double threshold;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct WeakInfo
        {
            public uint struct_size, node_count, leaf_count, rect_count;
            public long feature;
            public double threshold;
            public int tilted;
            public uint reserved;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct PictureOptions
        {
            public uint struct_size, cell, stage_first, columns;
            public long stage_last;
            public int per_weak, per_stage, palette, labels;
            public IntPtr under;
        }

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_info(ClassifierHandle haar, ref CascadeInfo output);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern UIntPtr quorvane_classifier_detector_problem(ClassifierHandle haar, [Out] byte[] buffer,
                                                                          UIntPtr capacity);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_stage(ClassifierHandle haar, UIntPtr stage, ref StageInfo output);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_weak(ClassifierHandle haar, UIntPtr stage, UIntPtr weak,
                                                          ref WeakInfo output);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_nodes(ClassifierHandle haar, UIntPtr stage, UIntPtr weak,
                                                           [Out] Node[] output, UIntPtr capacity, out UIntPtr count);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_leaves(ClassifierHandle haar, UIntPtr stage, UIntPtr weak,
                                                            [Out] double[] output, UIntPtr capacity, out UIntPtr count);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_weak_rects(ClassifierHandle haar, UIntPtr stage, UIntPtr weak,
                                                                [Out] FeatureRect[] output, UIntPtr capacity,
                                                                out UIntPtr count);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void quorvane_picture_options_init(ref PictureOptions options);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_atlas_size(ClassifierHandle haar, ref PictureOptions options,
                                                                out uint width, out uint height);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_atlas(ClassifierHandle haar, ref PictureOptions options,
                                                           ref Image output);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_weight_map_size(ClassifierHandle haar, ref PictureOptions options,
                                                                     out uint width, out uint height);

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int quorvane_classifier_weight_map(ClassifierHandle haar, ref PictureOptions options,
                                                                ref Image output);

        /// <summary>A NUL-terminated UTF-8 string in the library's memory, copied; null for NULL.</summary>
        public static string ReadUtf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0) ++n;
            byte[] bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }

        public static byte[] Utf8z(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            byte[] bytes = new byte[Encoding.UTF8.GetByteCount(text) + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }
    }

    /// <summary>A loaded cascade's handle; freed with quorvane_classifier_free.</summary>
    public sealed class ClassifierHandle : SafeHandle
    {
        public ClassifierHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            NativeMethods.quorvane_classifier_free(handle);
            return true;
        }
    }

    /// <summary>A scan context's handle. It holds a reference on its classifier's handle, so the
    /// classifier is freed only after every context made from it.</summary>
    public sealed class ScanContextHandle : SafeHandle
    {
        private ClassifierHandle classifier_;

        public ScanContextHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        internal void Borrow(ClassifierHandle classifier)
        {
            bool added = false;
            classifier.DangerousAddRef(ref added);
            if (added) classifier_ = classifier;
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.quorvane_context_free(handle);
            if (classifier_ != null) classifier_.DangerousRelease();
            return true;
        }
    }

    /// <summary>Process-wide calls: version, probe, log sink, quiet mode, the last error.</summary>
    public static class Library
    {
        /// <summary>Receives one log record; called on the thread that logs, possibly a worker
        /// thread of a scan context, so it must be thread-safe.</summary>
        public delegate void LogSink(LogLevel level, string target, string file, uint line, string message);

        private static readonly object sinkLock_ = new object();
        private static volatile LogSink sink_;
        // One delegate for the process's lifetime: the library keeps only its raw pointer, and
        // a record may be on its way on another thread while the sink is changed.
        private static readonly NativeMethods.LogFn forward_ = Forward;

        public static string Version { get { return NativeMethods.ReadUtf8(NativeMethods.quorvane_version()); } }

        /// <summary>2 * x, wrapping: a probe that the library can be called.</summary>
        public static int Test(int x) { return NativeMethods.test(x); }

        /// <summary>The message of this thread's last failed call, or null.</summary>
        public static string LastError { get { return NativeMethods.ReadUtf8(NativeMethods.quorvane_last_error()); } }

        /// <summary>Installs `sink` for records up to `maxLevel`; null turns logging off.</summary>
        public static void SetLogSink(LogSink sink, LogLevel maxLevel = LogLevel.Info)
        {
            lock (sinkLock_)
            {
                sink_ = sink;
                if (sink == null)
                    NativeMethods.quorvane_set_log_sink(null, IntPtr.Zero, (int)LogLevel.Off);
                else
                    NativeMethods.quorvane_set_log_sink(forward_, IntPtr.Zero, (int)maxLevel);
            }
        }

        /// <summary>Quiet mode: the library writes nothing to standard output or standard error;
        /// its lines go to the log sink instead (a game engine loses both streams). False when the
        /// loaded library is older than quiet mode and keeps writing to the two streams.</summary>
        public static bool SetQuiet(bool quiet)
        {
            try
            {
                NativeMethods.quorvane_set_quiet(quiet);
                return true;
            }
            catch (EntryPointNotFoundException)
            {
                return false;
            }
        }

        [AOT.MonoPInvokeCallback(typeof(NativeMethods.LogFn))]
        private static void Forward(IntPtr userData, int level, IntPtr target, IntPtr file, uint line, IntPtr message)
        {
            LogSink sink = sink_;
            if (sink == null) return;
            try
            {
                sink((LogLevel)level, NativeMethods.ReadUtf8(target), NativeMethods.ReadUtf8(file), line,
                     NativeMethods.ReadUtf8(message));
            }
            catch (Exception)
            {
                // An exception must not unwind through the library's frames.
            }
        }

        internal static QuorvaneException Failure(string what)
        {
            return new QuorvaneException(LastError ?? (what + " failed"));
        }
    }

    /// <summary>A loaded cascade. Any number of threads may scan with one classifier at once.</summary>
    public sealed class Classifier : IDisposable
    {
        private readonly ClassifierHandle handle_;
        private volatile bool disposed_;

        /// <summary>Loads the cascade XML file at `path`.</summary>
        public Classifier(string path)
        {
            handle_ = NativeMethods.classifier_new(NativeMethods.Utf8z(path));
            if (handle_.IsInvalid) throw Library.Failure("loading " + path);
        }

        public ClassifierHandle Handle { get { return handle_; } }

        /// <summary>scan_image(): the plasma heatmap (or `palette`'s) of a packed RGB frame of
        /// width x height pixels into `output`; both are at least 3 * width * height bytes.</summary>
        public void Scan(byte[] input, byte[] output, int width, int height, int minFaceFactor = 4,
                         Palette palette = Palette.Plasma, bool debug = false)
        {
            if (input == null) throw new ArgumentNullException("input");
            if (output == null) throw new ArgumentNullException("output");
            long length = Math.Min(input.LongLength, output.LongLength);
            GCHandle pinIn = GCHandle.Alloc(input, GCHandleType.Pinned);
            try
            {
                GCHandle pinOut = GCHandle.Alloc(output, GCHandleType.Pinned);
                try
                {
                    Scan(pinIn.AddrOfPinnedObject(), pinOut.AddrOfPinnedObject(), length, width, height,
                         minFaceFactor, palette, debug);
                }
                finally { pinOut.Free(); }
            }
            finally { pinIn.Free(); }
        }

        /// <summary>As above, for buffers of `length` bytes each in native memory (a Unity
        /// NativeArray's pointer, for instance).</summary>
        public void Scan(IntPtr input, IntPtr output, long length, int width, int height,
                         int minFaceFactor = 4, Palette palette = Palette.Plasma, bool debug = false)
        {
            if (disposed_) throw new ObjectDisposedException("Classifier");
            if (width < 0 || height < 0 || minFaceFactor < 0 || length < 0)
                throw new ArgumentOutOfRangeException("width", "sizes must not be negative");
            if (input == IntPtr.Zero || output == IntPtr.Zero)
                throw new ArgumentNullException("input", "the buffers must not be null");
            UIntPtr w = new UIntPtr((uint)width), h = new UIntPtr((uint)height);
            UIntPtr n = new UIntPtr((ulong)length), factor = new UIntPtr((uint)minFaceFactor);
            if (palette == Palette.Plasma)
                NativeMethods.scan_image(handle_, w, h, input, output, n, factor, debug);
            else
                NativeMethods.quorvane_scan_image_palette(handle_, w, h, input, output, n, factor, debug, (int)palette);
            if (NativeMethods.quorvane_last_error() != IntPtr.Zero) throw Library.Failure("scanning");
        }

        /// <summary>The heatmap of a packed RGB frame as a new array.</summary>
        public byte[] Scan(byte[] input, int width, int height, int minFaceFactor = 4,
                           Palette palette = Palette.Plasma)
        {
            byte[] output = new byte[input.LongLength];
            Scan(input, output, width, height, minFaceFactor, palette);
            return output;
        }

        private ClassifierHandle Open()
        {
            if (disposed_) throw new ObjectDisposedException("Classifier");
            return handle_;
        }

        /// <summary>The cascade's facts: window, counts, ranges, per-stage counts and thresholds,
        /// and what keeps the detector mode from scanning it, if anything.</summary>
        public CascadeInfo Info()
        {
            ClassifierHandle h = Open();
            NativeMethods.CascadeInfo i = new NativeMethods.CascadeInfo();
            i.struct_size = (uint)Marshal.SizeOf(typeof(NativeMethods.CascadeInfo));
            if (NativeMethods.quorvane_classifier_info(h, ref i) != 0) throw Library.Failure("reading the cascade");
            CascadeInfo info = new CascadeInfo
            {
                WindowWidth = (int)i.window_width, WindowHeight = (int)i.window_height,
                StageCount = i.stage_count, WeakCount = i.weak_count, NodeCount = i.node_count,
                TreeCount = i.tree_count, FeatureCount = i.feature_count,
                TiltedFeatureCount = i.tilted_feature_count, TiltedWeakCount = i.tilted_weak_count,
                RectCount = i.rect_count, MaxNodes = (int)i.max_nodes, LeafMin = i.leaf_min,
                LeafMax = i.leaf_max, NodeThresholdMin = i.node_threshold_min,
                NodeThresholdMax = i.node_threshold_max, StageThresholdMin = i.stage_threshold_min,
                StageThresholdMax = i.stage_threshold_max, WeightMin = i.weight_min,
                WeightMax = i.weight_max, LeavesMin = (int)i.leaves_min, LeavesMax = (int)i.leaves_max
            };
            ulong n = NativeMethods.quorvane_classifier_detector_problem(h, null, UIntPtr.Zero).ToUInt64();
            if (i.detector_readable == 0 && n > 0 && n < int.MaxValue)
            {
                byte[] text = new byte[n + 1];
                NativeMethods.quorvane_classifier_detector_problem(h, text, new UIntPtr(n + 1));
                info.DetectorProblem = Encoding.UTF8.GetString(text, 0, (int)n);
            }
            info.StageWeakCounts = new ulong[i.stage_count];
            info.StageThresholds = new double[i.stage_count];
            for (ulong s = 0; s < i.stage_count; ++s)
            {
                NativeMethods.StageInfo st = StageAt(h, s);
                info.StageWeakCounts[s] = st.weak_count;
                info.StageThresholds[s] = st.threshold;
            }
            return info;
        }

        private static NativeMethods.StageInfo StageAt(ClassifierHandle h, ulong stage)
        {
            NativeMethods.StageInfo st = new NativeMethods.StageInfo();
            st.struct_size = (uint)Marshal.SizeOf(typeof(NativeMethods.StageInfo));
            if (NativeMethods.quorvane_classifier_stage(h, new UIntPtr(stage), ref st) != 0)
                throw Library.Failure("reading a stage");
            return st;
        }

        /// <summary>The stages with their weak classifiers, read from the library on every call.</summary>
        public Stage[] Stages()
        {
            ClassifierHandle h = Open();
            CascadeInfo info = Info();
            Stage[] stages = new Stage[info.StageCount];
            for (ulong s = 0; s < info.StageCount; ++s)
            {
                NativeMethods.StageInfo st = StageAt(h, s);
                UIntPtr si = new UIntPtr(s);
                WeakClassifier[] weaks = new WeakClassifier[st.weak_count];
                for (ulong w = 0; w < st.weak_count; ++w)
                {
                    UIntPtr wi = new UIntPtr(w);
                    NativeMethods.WeakInfo wk = new NativeMethods.WeakInfo();
                    wk.struct_size = (uint)Marshal.SizeOf(typeof(NativeMethods.WeakInfo));
                    if (NativeMethods.quorvane_classifier_weak(h, si, wi, ref wk) != 0)
                        throw Library.Failure("reading a weak classifier");
                    UIntPtr count;
                    Node[] nodes = new Node[wk.node_count];
                    double[] leaves = new double[wk.leaf_count];
                    FeatureRect[] rects = new FeatureRect[wk.rect_count];
                    if (NativeMethods.quorvane_classifier_nodes(h, si, wi, nodes, new UIntPtr((uint)nodes.Length), out count) != 0
                        || NativeMethods.quorvane_classifier_leaves(h, si, wi, leaves, new UIntPtr((uint)leaves.Length), out count) != 0
                        || NativeMethods.quorvane_classifier_weak_rects(h, si, wi, rects, new UIntPtr((uint)rects.Length), out count) != 0)
                        throw Library.Failure("reading a weak classifier");
                    weaks[w] = new WeakClassifier
                    {
                        Feature = wk.feature, Threshold = wk.threshold, Tilted = wk.tilted != 0,
                        Rects = rects, Nodes = nodes, Leaves = leaves
                    };
                }
                stages[s] = new Stage { Index = (int)s, Threshold = st.threshold, MaxWeakCount = st.max_weak_count,
                                        WeakClassifiers = weaks };
            }
            return stages;
        }

        /// <summary>The atlas: each stage (or weak classifier) as one cell, the window enlarged with
        /// its features' pixels tinted by the sign of their net weight (amber positive, blue
        /// negative).</summary>
        public Picture Atlas(PictureOptions options = null) { return Draw(options, false); }

        /// <summary>The weight map: per window pixel, |the features' net weight| x leaf spread,
        /// summed over the stages drawn, through the palette, with a colour bar.</summary>
        public Picture WeightMap(PictureOptions options = null) { return Draw(options, true); }

        private Picture Draw(PictureOptions options, bool weightMap)
        {
            ClassifierHandle h = Open();
            PictureOptions o = options ?? new PictureOptions();
            NativeMethods.PictureOptions n = new NativeMethods.PictureOptions();
            NativeMethods.quorvane_picture_options_init(ref n);
            if (o.Cell < 0 || o.FirstStage < 0 || o.LastStage < -1 || o.Columns < 0)
                throw new ArgumentOutOfRangeException("options", "negative sizes or stages");
            n.cell = (uint)o.Cell;
            n.stage_first = (uint)o.FirstStage;
            n.stage_last = o.LastStage;
            n.columns = (uint)o.Columns;
            n.per_weak = o.PerWeak ? 1 : 0;
            n.per_stage = o.PerStage ? 1 : 0;
            n.palette = o.Palette;
            n.labels = o.Labels ? 1 : 0;
            GCHandle pinUnder = new GCHandle(), pinImage = new GCHandle(), pinOut = new GCHandle();
            try
            {
                if (o.Under != null)
                {
                    if ((long)o.UnderWidth * o.UnderHeight * 3 > o.Under.LongLength || o.UnderWidth < 0 || o.UnderHeight < 0)
                        throw new ArgumentException("Under holds fewer than 3 * UnderWidth * UnderHeight bytes", "options");
                    pinUnder = GCHandle.Alloc(o.Under, GCHandleType.Pinned);
                    NativeMethods.Image under = new ImageLayout(o.UnderWidth, o.UnderHeight, PixelFormat.Rgb)
                        .ToNative(pinUnder.AddrOfPinnedObject(), o.Under.LongLength);
                    pinImage = GCHandle.Alloc(under, GCHandleType.Pinned);
                    n.under = pinImage.AddrOfPinnedObject();
                }
                uint w, ht;
                int sized = weightMap ? NativeMethods.quorvane_classifier_weight_map_size(h, ref n, out w, out ht)
                                      : NativeMethods.quorvane_classifier_atlas_size(h, ref n, out w, out ht);
                if (sized != 0) throw Library.Failure("sizing the picture");
                Picture p = new Picture { Width = (int)w, Height = (int)ht, Rgb = new byte[3L * w * ht] };
                pinOut = GCHandle.Alloc(p.Rgb, GCHandleType.Pinned);
                NativeMethods.Image output = new ImageLayout(p.Width, p.Height, PixelFormat.Rgb)
                    .ToNative(pinOut.AddrOfPinnedObject(), p.Rgb.LongLength);
                int drawn = weightMap ? NativeMethods.quorvane_classifier_weight_map(h, ref n, ref output)
                                      : NativeMethods.quorvane_classifier_atlas(h, ref n, ref output);
                if (drawn != 0) throw Library.Failure("drawing the picture");
                return p;
            }
            finally
            {
                if (pinOut.IsAllocated) pinOut.Free();
                if (pinImage.IsAllocated) pinImage.Free();
                if (pinUnder.IsAllocated) pinUnder.Free();
            }
        }

        /// <summary>Frees the classifier once no scan context made from it is left.</summary>
        public void Dispose()
        {
            disposed_ = true;
            handle_.Dispose();
        }

        public bool IsDisposed { get { return disposed_; } }
    }

    /// <summary>
    /// A scan context: made from a classifier, reused for any number of frames, disposed by the
    /// caller. It keeps its scratch buffers (sized for the largest frame so far) and its worker
    /// threads between frames; frames and pictures may be in any layout. One context is used by
    /// one thread at a time; many contexts may share one classifier. The raw results (Drawing,
    /// Counts, Levels, Detections, Grouped) are those of the last scan.
    /// </summary>
    public sealed class ScanContext : IDisposable
    {
        private readonly ScanContextHandle handle_;

        public ScanContext(Classifier classifier)
        {
            if (classifier == null) throw new ArgumentNullException("classifier");
            ClassifierHandle haar = classifier.Handle;
            if (classifier.IsDisposed || haar.IsClosed) throw new ObjectDisposedException("classifier");
            handle_ = NativeMethods.quorvane_context_new(haar);
            if (handle_.IsInvalid) throw Library.Failure("making a scan context");
            handle_.Borrow(haar);
        }

        public ScanContextHandle Handle { get { return handle_; } }

        public void Dispose() { handle_.Dispose(); }

        public void Set(ContextOption key, long value)
        {
            if (NativeMethods.quorvane_context_set_int(handle_, (int)key, value) != 0)
                throw Library.Failure("setting " + key);
        }

        public void Set(ContextOption key, double value)
        {
            if (NativeMethods.quorvane_context_set_double(handle_, (int)key, value) != 0)
                throw Library.Failure("setting " + key);
        }

        public long GetInt(ContextOption key)
        {
            long value;
            if (NativeMethods.quorvane_context_get_int(handle_, (int)key, out value) != 0)
                throw Library.Failure("reading " + key);
            return value;
        }

        public double GetDouble(ContextOption key)
        {
            double value;
            if (NativeMethods.quorvane_context_get_double(handle_, (int)key, out value) != 0)
                throw Library.Failure("reading " + key);
            return value;
        }

        /// <summary>Threads for one frame: 1 = the calling thread only (default), 0 = one per core.</summary>
        public int Threads { get { return (int)GetInt(ContextOption.Threads); } set { Set(ContextOption.Threads, value); } }
        public long MinFaceFactor { get { return GetInt(ContextOption.MinFaceFactor); } set { Set(ContextOption.MinFaceFactor, value); } }
        public Palette Palette { get { return (Palette)GetInt(ContextOption.Palette); } set { Set(ContextOption.Palette, (long)value); } }
        public bool DebugDump { get { return GetInt(ContextOption.DebugDump) != 0; } set { Set(ContextOption.DebugDump, value ? 1 : 0); } }
        public ScanMode Mode { get { return (ScanMode)GetInt(ContextOption.Mode); } set { Set(ContextOption.Mode, (long)value); } }
        public double ScaleFactor { get { return GetDouble(ContextOption.ScaleFactor); } set { Set(ContextOption.ScaleFactor, value); } }
        public long MinSize { get { return GetInt(ContextOption.MinSize); } set { Set(ContextOption.MinSize, value); } }
        public View View { get { return (View)GetInt(ContextOption.View); } set { Set(ContextOption.View, (long)value); } }
        public ColourScale ColourScale { get { return (ColourScale)GetInt(ContextOption.ColourScale); } set { Set(ContextOption.ColourScale, (long)value); } }

        /// <summary>Paints only the weak classifiers of stages first…last (last -1: the last stage).</summary>
        public void SetStages(int first, int last)
        {
            Set(ContextOption.StageFirst, first);
            Set(ContextOption.StageLast, last);
        }

        /// <summary>A fixed colour scale: lo maps to the palette's first entry, hi to its last.</summary>
        public void SetFixedRange(int lo, int hi)
        {
            Set(ContextOption.RangeLo, lo);
            Set(ContextOption.RangeHi, hi);
            ColourScale = ColourScale.Fixed;
        }

        /// <summary>Scans a frame in managed memory and, unless `output` is null, writes the
        /// picture into it. The two may be the same array.</summary>
        public void Scan(byte[] input, ImageLayout inputLayout, byte[] output, ImageLayout outputLayout)
        {
            if (input == null) throw new ArgumentNullException("input");
            GCHandle pinIn = GCHandle.Alloc(input, GCHandleType.Pinned);
            try
            {
                if (output == null)
                {
                    Scan(pinIn.AddrOfPinnedObject(), input.LongLength, inputLayout, IntPtr.Zero, 0, outputLayout);
                    return;
                }
                GCHandle pinOut = GCHandle.Alloc(output, GCHandleType.Pinned);
                try
                {
                    Scan(pinIn.AddrOfPinnedObject(), input.LongLength, inputLayout,
                         pinOut.AddrOfPinnedObject(), output.LongLength, outputLayout);
                }
                finally { pinOut.Free(); }
            }
            finally { pinIn.Free(); }
        }

        /// <summary>Raw results only, no picture.</summary>
        public void Scan(byte[] input, ImageLayout inputLayout)
        {
            Scan(input, inputLayout, null, default(ImageLayout));
        }

        /// <summary>Scans a frame in native memory (`inputLength` bytes from `input`); an output
        /// of IntPtr.Zero writes no picture.</summary>
        public void Scan(IntPtr input, long inputLength, ImageLayout inputLayout,
                         IntPtr output, long outputLength, ImageLayout outputLayout)
        {
            NativeMethods.Image source = inputLayout.ToNative(input, inputLength);
            int rc;
            if (output == IntPtr.Zero)
            {
                rc = NativeMethods.quorvane_context_scan_no_output(handle_, ref source, IntPtr.Zero);
            }
            else
            {
                NativeMethods.Image target = outputLayout.ToNative(output, outputLength);
                rc = NativeMethods.quorvane_context_scan(handle_, ref source, ref target);
            }
            if (rc != 0) throw Library.Failure("scanning");
        }

        /// <summary>Unity's RGBA32 texture data (rows from the bottom) in, its heatmap out in the
        /// same layout; `output` may be `rgba` itself.</summary>
        public void ScanUnityRgba32(byte[] rgba, int width, int height, byte[] output)
        {
            ImageLayout layout = ImageLayout.UnityRgba32(width, height);
            Scan(rgba, layout, output, layout);
        }

        /// <summary>The last scan's signed drawing, width x height values row by row from the top;
        /// null before the first successful scan.</summary>
        public int[] Drawing(out int width, out int height)
        {
            uint w, h;
            return Plane(NativeMethods.quorvane_context_drawing(handle_, out w, out h), w, h, out width, out height);
        }

        /// <summary>The last scan's per-pixel depth, as Drawing(): per pixel the number of stages run
        /// by the deepest window covering it; null when the scan did not work it out (it does
        /// for View.Depth).</summary>
        public int[] Depth(out int width, out int height)
        {
            uint w, h;
            return Plane(NativeMethods.quorvane_context_depth(handle_, out w, out h), w, h, out width, out height);
        }

        private static int[] Plane(IntPtr cells, uint w, uint h, out int width, out int height)
        {
            if (cells == IntPtr.Zero)
            {
                string error = Library.LastError;
                if (error != null) throw new QuorvaneException(error);
                width = height = 0;
                return null;
            }
            width = (int)w;
            height = (int)h;
            int[] values = new int[checked((long)w * h)];
            if (values.Length > 0) Marshal.Copy(cells, values, 0, values.Length);
            return values;
        }

        /// <summary>The last scan's accepted and rejected window counts.</summary>
        public void Counts(out int accepted, out int rejected)
        {
            if (NativeMethods.quorvane_context_counts(handle_, out accepted, out rejected) != 0)
                throw Library.Failure("reading the counts");
        }

        public Level[] Levels()
        {
            for (;;)
            {
                int n = checked((int)NativeMethods.quorvane_context_levels(handle_, null, UIntPtr.Zero).ToUInt64());
                Level[] levels = new Level[n];
                ulong got = NativeMethods.quorvane_context_levels(handle_, levels, new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n) return Trim(levels, (int)got);
            }
        }

        /// <summary>The windows of the last scan that passed every stage, in frame pixels.</summary>
        public Box[] Detections()
        {
            for (;;)
            {
                int n = checked((int)NativeMethods.quorvane_context_detections(handle_, null, UIntPtr.Zero).ToUInt64());
                Box[] boxes = new Box[n];
                ulong got = NativeMethods.quorvane_context_detections(handle_, boxes, new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n) return Trim(boxes, (int)got);
            }
        }

        /// <summary>The detections grouped as OpenCV's groupRectangles does; minNeighbours 0
        /// returns them as they are.</summary>
        public Box[] Grouped(int minNeighbours = 3, double eps = 0.2)
        {
            for (;;)
            {
                int n = checked((int)NativeMethods.quorvane_context_grouped(handle_, minNeighbours, eps, null, UIntPtr.Zero).ToUInt64());
                Box[] boxes = new Box[n];
                ulong got = NativeMethods.quorvane_context_grouped(handle_, minNeighbours, eps, boxes, new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n) return Trim(boxes, (int)got);
            }
        }

        /// <summary>The bytes the context holds now.</summary>
        public ulong Memory { get { return NativeMethods.quorvane_context_memory(handle_).ToUInt64(); } }

        /// <summary>Keep what Explain, WhyMissed and Confidences need (the frame's grey samples).</summary>
        public bool KeepExplanations { get { return GetInt(ContextOption.Explain) != 0; } set { Set(ContextOption.Explain, value ? 1 : 0); } }
        /// <summary>Record every evaluated window for Windows and Skipped (implies Explain).</summary>
        public bool RecordWindows { get { return GetInt(ContextOption.RecordWindows) != 0; } set { Set(ContextOption.RecordWindows, value ? 1 : 0); } }

        private static void ThrowIfFailed(ulong n)
        {
            if (n != 0) return;
            string error = Library.LastError;
            if (error != null) throw new QuorvaneException(error);
        }

        /// <summary>The detections (grouped as Grouped groups them; minNeighbours 0: raw) with
        /// the levels and weights OpenCV's detectMultiScale3 gives with outputRejectLevels.</summary>
        public Box[] Confidences(int minNeighbours, double eps, out int[] levels, out double[] weights)
        {
            for (;;)
            {
                ulong count = NativeMethods.quorvane_context_confidences(handle_, minNeighbours, eps, null, null, null, UIntPtr.Zero).ToUInt64();
                ThrowIfFailed(count);
                int n = checked((int)count);
                Box[] boxes = new Box[n];
                levels = new int[n];
                weights = new double[n];
                ulong got = NativeMethods.quorvane_context_confidences(handle_, minNeighbours, eps, boxes, levels, weights,
                                                                        new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n)
                {
                    levels = Trim(levels, (int)got);
                    weights = Trim(weights, (int)got);
                    return Trim(boxes, (int)got);
                }
            }
        }

        /// <summary>The windows of the last scan that ran at least minDepth stages, in scan order.</summary>
        public Window[] Windows(int minDepth = 0)
        {
            for (;;)
            {
                ulong count = NativeMethods.quorvane_context_windows(handle_, minDepth, null, UIntPtr.Zero).ToUInt64();
                ThrowIfFailed(count);
                int n = checked((int)count);
                Window[] windows = new Window[n];
                ulong got = NativeMethods.quorvane_context_windows(handle_, minDepth, windows, new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n) return Trim(windows, (int)got);
            }
        }

        /// <summary>Per level, the grid positions the detector passed over after a window the
        /// first stage rejected.</summary>
        public ulong[] Skipped()
        {
            ulong count = NativeMethods.quorvane_context_skipped(handle_, null, UIntPtr.Zero).ToUInt64();
            ThrowIfFailed(count);
            ulong[] skipped = new ulong[checked((int)count)];
            NativeMethods.quorvane_context_skipped(handle_, skipped, new UIntPtr((uint)skipped.Length));
            return skipped;
        }

        /// <summary>The whole evaluation of the window the last scan evaluated nearest to box.</summary>
        public Explanation Explain(Box box)
        {
            NativeMethods.Trace t = new NativeMethods.Trace();
            t.StructSize = (uint)Marshal.SizeOf(typeof(NativeMethods.Trace));
            if (NativeMethods.quorvane_context_trace(handle_, box, ref t, null, UIntPtr.Zero, null, UIntPtr.Zero, null, UIntPtr.Zero) != 0)
                throw Library.Failure("explaining the window");
            TraceStage[] stages = new TraceStage[t.StageCount];
            TraceNode[] nodes = new TraceNode[t.NodeCount];
            TraceRect[] rects = new TraceRect[t.RectCount];
            if (NativeMethods.quorvane_context_trace(handle_, box, ref t, stages, new UIntPtr(t.StageCount), nodes,
                                                     new UIntPtr(t.NodeCount), rects, new UIntPtr(t.RectCount)) != 0)
                throw Library.Failure("explaining the window");
            Explanation e = new Explanation();
            e.Level = t.Level;
            e.WindowSize = t.WindowSize;
            e.Scale = t.Scale;
            e.Window = t.Window;
            e.Exact = t.Exact != 0;
            e.Norm = t.Norm;
            e.Margin = t.Margin;
            e.Stages = stages;
            e.Nodes = nodes;
            e.Rects = rects;
            return e;
        }

        /// <summary>The library's picture of Explain(box) as packed RGB (stage -1: the stage
        /// that stopped the window).</summary>
        public byte[] ExplainPicture(Box box, int stage, out int width, out int height)
        {
            uint w, h;
            if (NativeMethods.quorvane_context_explain_picture(handle_, box, stage, null, UIntPtr.Zero, out w, out h) != 0)
                throw Library.Failure("explaining the window");
            byte[] rgb = new byte[checked(3 * (int)w * (int)h)];
            if (NativeMethods.quorvane_context_explain_picture(handle_, box, stage, rgb, new UIntPtr((uint)rgb.Length), out w, out h) != 0)
                throw Library.Failure("explaining the window");
            width = (int)w;
            height = (int)h;
            return rgb;
        }

        /// <summary>The windows the last scan evaluated over box (intersection over union at
        /// least minIou), deepest first, with their overlaps; Explain the first to see why.</summary>
        public Window[] WhyMissed(Box box, out double[] iou, double minIou = 0.5)
        {
            for (;;)
            {
                ulong count = NativeMethods.quorvane_context_why_missed(handle_, box, minIou, null, null, UIntPtr.Zero).ToUInt64();
                ThrowIfFailed(count);
                int n = checked((int)count);
                Window[] windows = new Window[n];
                iou = new double[n];
                ulong got = NativeMethods.quorvane_context_why_missed(handle_, box, minIou, windows, iou, new UIntPtr((uint)n)).ToUInt64();
                if (got <= (ulong)n)
                {
                    iou = Trim(iou, (int)got);
                    return Trim(windows, (int)got);
                }
            }
        }

        private static T[] Trim<T>(T[] items, int n)
        {
            if (n == items.Length) return items;
            T[] trimmed = new T[n];
            Array.Copy(items, trimmed, n);
            return trimmed;
        }
    }
}

#if !UNITY_5_3_OR_NEWER
namespace AOT
{
    /// <summary>Marks methods called from native code, for ahead-of-time compilers (Unity's
    /// IL2CPP, Mono's full AOT); Unity brings its own.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type type) { Type = type; }

        public Type Type { get; private set; }
    }
}
#endif
