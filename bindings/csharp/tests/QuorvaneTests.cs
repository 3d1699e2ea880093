// The C# binding against a plain C host: the same frames through Quorvane.cs (the plain export
// and scan contexts in every pixel layout) and through the C program scan_reference must give
// the same bytes. Run by CTest under mono: QuorvaneTests.exe, with QUORVANE_CASCADE and
// QUORVANE_SCAN_REFERENCE set; exits nonzero when a check fails.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text.RegularExpressions;
using Quorvane;

internal static class QuorvaneTests
{
    private static string cascade_;
    private static string reference_;
    private static string work_;
    private static int failures_;

    private static int Main(string[] args)
    {
        cascade_ = Environment.GetEnvironmentVariable("QUORVANE_CASCADE");
        if (args.Length == 2 && args[0] == "--quiet-child") return QuietChild(args[1]);
        reference_ = Environment.GetEnvironmentVariable("QUORVANE_SCAN_REFERENCE");
        if (string.IsNullOrEmpty(cascade_) || string.IsNullOrEmpty(reference_))
        {
            Console.Error.WriteLine("QUORVANE_CASCADE and QUORVANE_SCAN_REFERENCE must be set");
            return 2;
        }
        work_ = Path.Combine(Path.GetTempPath(), "quorvane_csharp_" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(work_);
        try
        {
            Run("probe and version", ProbeAndVersion);
            Run("plain export equals C", PlainExportEqualsC);
            Run("native-memory overload equals C", NativeMemoryEqualsC);
            Run("context layouts equal C", ContextLayoutsEqualC);
            Run("raw results match the export's log", RawResultsMatchTheLog);
            Run("detector mode in every layout", DetectorModeLayouts);
            Run("options read back", OptionsReadBack);
            Run("windows explained as the scan evaluated them", WindowsExplained);
            Run("failures raise the library's message", FailuresRaise);
            Run("quiet mode delivers lines to the sink", QuietModeUsesTheSink);
            Run("quiet mode writes nothing to either stream", QuietModeWritesNothing);
            Run("handles and lifetimes", HandlesAndLifetimes);
            Run("cascade contents agree with the XML", CascadeContentsAgreeWithTheXml);
            Run("atlas and weight map", AtlasAndWeightMap);
        }
        finally
        {
            Library.SetQuiet(false);
            Library.SetLogSink(null);
            Directory.Delete(work_, true);
        }
        Console.WriteLine(failures_ == 0 ? "all passed" : failures_ + " failed");
        return failures_ == 0 ? 0 : 1;
    }

    private sealed class Skip : Exception
    {
        public Skip(string why) : base(why) { }
    }

    private static void Run(string name, Action test)
    {
        try
        {
            test();
            Console.WriteLine("ok   " + name);
        }
        catch (Skip why)
        {
            Console.WriteLine("skip " + name + ": " + why.Message);
        }
        catch (Exception e)
        {
            ++failures_;
            Console.WriteLine("FAIL " + name + ": " + e);
        }
    }

    private static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("check failed: " + what);
    }

    private static void SameBytes(byte[] expected, byte[] actual, string what)
    {
        Check(expected.Length == actual.Length, what + ": " + actual.Length + " bytes, expected " + expected.Length);
        for (int i = 0; i < expected.Length; ++i)
            if (expected[i] != actual[i])
                throw new Exception(what + ": byte " + i + " is " + actual[i] + ", expected " + expected[i]);
    }

    /// <summary>Gradients with bright and dark blocks, packed RGB from the top.</summary>
    private static byte[] MakeFrame(int width, int height, uint seed)
    {
        byte[] rgb = new byte[3 * width * height];
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[3 * (y * width + x) + c] = (byte)((x * 255 / width + y * 97 / height + c * 40) % 256);
        uint state = seed * 2654435761u + 1;
        Func<int, int> next = bound => { state = state * 1664525u + 1013904223u; return (int)((state >> 8) % (uint)bound); };
        for (int b = 0; b < 6; ++b)
        {
            int bx = next(width), by = next(height), bw = 2 + next(width / 3), bh = 2 + next(height / 3);
            byte v = next(2) == 0 ? (byte)5 : (byte)250;
            for (int y = by; y < Math.Min(height, by + bh); ++y)
                for (int x = bx; x < Math.Min(width, bx + bw); ++x)
                    for (int c = 0; c < 3; ++c) rgb[3 * (y * width + x) + c] = v;
        }
        return rgb;
    }

    private static byte[] CScan(byte[] rgb, int width, int height, int minFaceFactor = 4, Palette palette = Palette.Plasma)
    {
        string input = Path.Combine(work_, "in.rgb"), output = Path.Combine(work_, "out.rgb");
        File.WriteAllBytes(input, rgb);
        ProcessStartInfo start = new ProcessStartInfo(reference_,
            string.Join(" ", new[] { Quote(cascade_), Quote(input), Quote(output), width.ToString(), height.ToString(),
                                     minFaceFactor.ToString(), ((int)palette).ToString() }));
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        start.RedirectStandardError = true;
        using (Process p = Process.Start(start))
        {
            string err = p.StandardError.ReadToEnd();
            p.StandardOutput.ReadToEnd();
            p.WaitForExit();
            Check(p.ExitCode == 0, "scan_reference failed: " + err);
        }
        return File.ReadAllBytes(output);
    }

    private static string Quote(string s) { return "\"" + s + "\""; }

    private static void ProbeAndVersion()
    {
        Check(Library.Test(21) == 42, "test(21)");
        Check(Library.Test(int.MaxValue) == -2, "test wraps");
        Check(Regex.IsMatch(Library.Version, @"^\d+\.\d+\.\d+$"), "version " + Library.Version);
        Check(Library.LastError == null, "no error after a good call");
    }

    private static void PlainExportEqualsC()
    {
        byte[] frame = MakeFrame(64, 48, 1);
        Palette[] palettes = { Palette.Plasma, Palette.Viridis, Palette.NipySpectral, Palette.Binary };
        int[] factors = { 4, 4, 3, 2 };
        using (Classifier face = new Classifier(cascade_))
        {
            for (int i = 0; i < palettes.Length; ++i)
                SameBytes(CScan(frame, 64, 48, factors[i], palettes[i]), face.Scan(frame, 64, 48, factors[i], palettes[i]),
                          palettes[i].ToString());
            // In place: input and output the same array.
            byte[] copy = (byte[])frame.Clone();
            face.Scan(copy, copy, 64, 48);
            SameBytes(CScan(frame, 64, 48), copy, "in place");
        }
    }

    private static void NativeMemoryEqualsC()
    {
        byte[] frame = MakeFrame(40, 30, 2);
        IntPtr native = System.Runtime.InteropServices.Marshal.AllocHGlobal(frame.Length);
        try
        {
            System.Runtime.InteropServices.Marshal.Copy(frame, 0, native, frame.Length);
            using (Classifier face = new Classifier(cascade_))
                face.Scan(native, native, frame.Length, 40, 30, 3, Palette.Viridis);
            byte[] heat = new byte[frame.Length];
            System.Runtime.InteropServices.Marshal.Copy(native, heat, 0, heat.Length);
            SameBytes(CScan(frame, 40, 30, 3, Palette.Viridis), heat, "native memory");
        }
        finally { System.Runtime.InteropServices.Marshal.FreeHGlobal(native); }
    }

    // A layout: format, padding bytes after each row, and how bottom-up rows are described.
    private struct Layout
    {
        public string Name;
        public PixelFormat Format;
        public int Padding;
        public bool BottomUp;
        public bool NegativeStride;  // bottom-up through the stride rather than the flag

        public Layout(string name, PixelFormat format, int padding = 0, bool bottomUp = false, bool negativeStride = false)
        {
            Name = name; Format = format; Padding = padding; BottomUp = bottomUp; NegativeStride = negativeStride;
        }

        public ImageLayout Describe(int width, int height)
        {
            int row = width * ImageLayout.BytesPerPixel(Format) + Padding;
            if (BottomUp && NegativeStride) return new ImageLayout(width, height, Format, -row);
            return new ImageLayout(width, height, Format, Padding == 0 ? 0 : row,
                                   BottomUp ? ImageFlags.BottomUp : ImageFlags.None);
        }

        public int Size(int width, int height)
        {
            return height * (width * ImageLayout.BytesPerPixel(Format) + Padding);
        }

        /// <summary>Byte offset of the picture's pixel (x, y) and the offsets of its red, green and blue.</summary>
        public int Offset(int width, int height, int x, int y)
        {
            int row = width * ImageLayout.BytesPerPixel(Format) + Padding;
            int stored = BottomUp ? height - 1 - y : y;
            return stored * row + x * ImageLayout.BytesPerPixel(Format);
        }

        public int[] Channels()
        {
            switch (Format)
            {
                case PixelFormat.Bgr: case PixelFormat.Bgra: return new[] { 2, 1, 0 };
                case PixelFormat.Grey: return new[] { 0, 0, 0 };
                default: return new[] { 0, 1, 2 };
            }
        }
    }

    /// <summary>The RGB frame in `layout`; grey samples are the green channel. Padding and alpha
    /// get junk, which the scan must ignore.</summary>
    private static byte[] Store(byte[] rgb, int width, int height, Layout layout)
    {
        byte[] buffer = new byte[layout.Size(width, height)];
        for (int i = 0; i < buffer.Length; ++i) buffer[i] = (byte)(i * 31 + 7);
        int[] ch = layout.Channels();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                int at = layout.Offset(width, height, x, y), from = 3 * (y * width + x);
                if (layout.Format == PixelFormat.Grey) { buffer[at] = rgb[from + 1]; continue; }
                for (int c = 0; c < 3; ++c) buffer[at + c] = rgb[from + ch[c]];
            }
        return buffer;
    }

    /// <summary>A picture in `layout` back as packed RGB from the top; alpha must be 255.</summary>
    private static byte[] Load(byte[] buffer, int width, int height, Layout layout)
    {
        byte[] rgb = new byte[3 * width * height];
        int[] ch = layout.Channels();
        bool alpha = ImageLayout.BytesPerPixel(layout.Format) == 4;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                int at = layout.Offset(width, height, x, y), to = 3 * (y * width + x);
                for (int c = 0; c < 3; ++c) rgb[to + ch[c]] = buffer[at + c];
                if (alpha) Check(buffer[at + 3] == 255, layout.Name + ": alpha " + buffer[at + 3]);
            }
        return rgb;
    }

    private static byte[] GreyAsRgb(byte[] rgb)
    {
        byte[] grey = new byte[rgb.Length];
        for (int i = 0; i < rgb.Length; i += 3) grey[i] = grey[i + 1] = grey[i + 2] = rgb[i + 1];
        return grey;
    }

    private static readonly Layout[] Inputs =
    {
        new Layout("rgb", PixelFormat.Rgb),
        new Layout("bgr", PixelFormat.Bgr),
        new Layout("rgba", PixelFormat.Rgba),
        new Layout("bgra", PixelFormat.Bgra),
        new Layout("grey", PixelFormat.Grey),
        new Layout("rgb padded", PixelFormat.Rgb, 5),
        new Layout("unity rgba32", PixelFormat.Rgba, 0, true),
        new Layout("bgr padded, negative stride", PixelFormat.Bgr, 2, true, true),
        new Layout("grey padded, bottom-up flag", PixelFormat.Grey, 3, true),
    };

    private static readonly Layout[] Outputs =
    {
        new Layout("rgb", PixelFormat.Rgb),
        new Layout("unity rgba32", PixelFormat.Rgba, 0, true),
        new Layout("bgra padded, negative stride", PixelFormat.Bgra, 4, true, true),
        new Layout("bgr padded", PixelFormat.Bgr, 1),
    };

    private static void ContextLayoutsEqualC()
    {
        const int w = 70, h = 52;
        byte[] frame = MakeFrame(w, h, 3);
        byte[] expected = CScan(frame, w, h), expectedGrey = CScan(GreyAsRgb(frame), w, h);
        using (Classifier face = new Classifier(cascade_))
        {
            foreach (int threads in new[] { 1, 3, 0 })
                using (ScanContext context = new ScanContext(face))
                {
                    context.Threads = threads;
                    foreach (Layout input in Inputs)
                        foreach (Layout output in Outputs)
                        {
                            byte[] stored = Store(frame, w, h, input);
                            byte[] picture = new byte[output.Size(w, h)];
                            context.Scan(stored, input.Describe(w, h), picture, output.Describe(w, h));
                            SameBytes(input.Format == PixelFormat.Grey ? expectedGrey : expected,
                                      Load(picture, w, h, output),
                                      input.Name + " -> " + output.Name + ", " + threads + " threads");
                        }
                    // Unity's texture scanned in place.
                    byte[] texture = Store(frame, w, h, Inputs[6]);
                    context.ScanUnityRgba32(texture, w, h, texture);
                    SameBytes(expected, Load(texture, w, h, Inputs[6]), "unity rgba32 in place");
                }
        }
    }

    private static void RawResultsMatchTheLog()
    {
        const int w = 160, h = 120;
        byte[] frame = MakeFrame(w, h, 4);
        List<string> lines = new List<string>();
        using (Classifier face = new Classifier(cascade_))
        {
            Library.SetLogSink((level, target, file, line, message) => { lock (lines) lines.Add(message); }, LogLevel.Info);
            try
            {
                // The sink's delegate must survive a collection while installed.
                GC.Collect();
                GC.WaitForPendingFinalizers();
                face.Scan(frame, w, h);
            }
            finally { Library.SetLogSink(null); }
            Match counts = null, extremes = null;
            List<int> sizes = new List<int>();
            foreach (string l in lines)
            {
                Match m = Regex.Match(l, @"^Count accepted/rejected windows: (-?\d+)/(-?\d+)$");
                if (m.Success) counts = m;
                m = Regex.Match(l, @"^Maximum pixel value in drawing: (-?\d+) / min: (-?\d+)$");
                if (m.Success) extremes = m;
                m = Regex.Match(l, @"^Window size: (\d+) ");
                if (m.Success) sizes.Add(int.Parse(m.Groups[1].Value));
            }
            Check(counts != null && extremes != null && sizes.Count > 0, "the export logged its counts");
            using (ScanContext context = new ScanContext(face))
            {
                context.Threads = 4;
                context.Scan(frame, new ImageLayout(w, h, PixelFormat.Rgb));  // no picture
                int accepted, rejected;
                context.Counts(out accepted, out rejected);
                Check(accepted == int.Parse(counts.Groups[1].Value) && rejected == int.Parse(counts.Groups[2].Value),
                      "counts " + accepted + "/" + rejected + " against " + counts.Value);
                int dw, dh;
                int[] drawing = context.Drawing(out dw, out dh);
                Check(dw == w && dh == h && drawing.Length == w * h, "drawing size");
                int max = int.MinValue, min = int.MaxValue;
                foreach (int v in drawing) { max = Math.Max(max, v); min = Math.Min(min, v); }
                Check(max == int.Parse(extremes.Groups[1].Value) && min == int.Parse(extremes.Groups[2].Value),
                      "drawing extremes " + max + "/" + min + " against " + extremes.Value);
                int[] depth = context.Depth(out dw, out dh);
                Check(depth == null || (dw == w && dh == h && depth.Length == w * h), "depth size");
                Level[] levels = context.Levels();
                Check(levels.Length == sizes.Count, "levels " + levels.Length + " against " + sizes.Count);
                for (int i = 0; i < levels.Length; ++i)
                    Check((int)levels[i].WindowSize == sizes[i] && levels[i].Positions > 0, "level " + i);
                Box[] detections = context.Detections();
                Check(detections.Length == accepted, "one detection per accepted window");
                Box[] all = context.Grouped(0);
                Check(all.Length == detections.Length, "grouped(0) keeps every detection");
                for (int i = 0; i < all.Length; ++i)
                    Check(all[i].Equals(detections[i]), "grouped(0) box " + i);
                Check(context.Grouped().Length <= detections.Length, "grouping never adds boxes");
                Check(context.Memory > 0, "the context holds its buffers");

                // The depth view's picture is coloured from the depth: equal depths, equal colours.
                context.View = View.Depth;
                byte[] picture = new byte[frame.Length];
                context.Scan(frame, new ImageLayout(w, h, PixelFormat.Rgb), picture, new ImageLayout(w, h, PixelFormat.Rgb));
                depth = context.Depth(out dw, out dh);
                Check(depth != null && dw == w && dh == h, "the depth view's depth");
                Dictionary<int, int> colours = new Dictionary<int, int>();
                for (int i = 0; i < depth.Length; ++i)
                {
                    Check(depth[i] >= 0, "depth is a stage count");
                    int colour = picture[3 * i] << 16 | picture[3 * i + 1] << 8 | picture[3 * i + 2], seen;
                    if (colours.TryGetValue(depth[i], out seen)) Check(seen == colour, "one colour per depth");
                    else colours[depth[i]] = colour;
                }
            }
        }
    }

    // Detector mode reads every layout as the RGB frame it shows, on any thread count.
    private static void DetectorModeLayouts()
    {
        const int w = 160, h = 120;
        byte[] frame = MakeFrame(w, h, 7);
        using (Classifier face = new Classifier(cascade_))
        {
            byte[] expected = null;
            Box[] expectedBoxes = null;
            foreach (int threads in new[] { 1, 4 })
                foreach (Layout input in new[] { Inputs[0], Inputs[6], Inputs[7] })
                    using (ScanContext context = new ScanContext(face))
                    {
                        try { context.Mode = ScanMode.Detector; }
                        catch (QuorvaneException e)
                        {
                            if (e.Message.Contains("detector mode is not available")) throw new Skip(e.Message);
                            throw;
                        }
                        context.Threads = threads;
                        byte[] picture = new byte[3 * w * h];
                        context.Scan(Store(frame, w, h, input), input.Describe(w, h), picture, new ImageLayout(w, h, PixelFormat.Rgb));
                        Box[] boxes = context.Detections();
                        int accepted, rejected;
                        context.Counts(out accepted, out rejected);
                        Check(boxes.Length == accepted, "one detection per accepted window");
                        if (expected == null) { expected = picture; expectedBoxes = boxes; continue; }
                        string what = input.Name + ", " + threads + " threads";
                        SameBytes(expected, picture, what);
                        Check(boxes.Length == expectedBoxes.Length, what + ": detections");
                        for (int i = 0; i < boxes.Length; ++i) Check(boxes[i].Equals(expectedBoxes[i]), what + ": box " + i);
                    }
        }
    }

    private static void WindowsExplained()
    {
        const int w = 160, h = 120;
        byte[] frame = MakeFrame(w, h, 7);
        using (Classifier face = new Classifier(cascade_))
        using (ScanContext context = new ScanContext(face))
        {
            context.Mode = ScanMode.Detector;
            context.MinSize = 24;
            context.Threads = 2;
            bool refused = false;
            try { context.Explain(new Box(10, 10, 40, 40)); }
            catch (QuorvaneException ex) { refused = ex.Message.Contains("nothing to explain"); }
            Check(refused, "nothing to explain before a scan");
            context.RecordWindows = true;
            Check(context.RecordWindows && !context.KeepExplanations, "the options read back");
            context.Scan(frame, new ImageLayout(w, h, PixelFormat.Rgb));
            int accepted, rejected;
            context.Counts(out accepted, out rejected);
            Window[] all = context.Windows();
            Check(all.Length == accepted + rejected, "one record per evaluated window");
            Check(context.Skipped().Length == context.Levels().Length, "skipped counts per level");
            Window deepest = all[0];
            foreach (Window win in all) if (win.Depth > deepest.Depth) deepest = win;
            Check(context.Windows(deepest.Depth).Length >= 1, "Windows(minDepth) keeps the deepest");
            Explanation e = context.Explain(deepest.Box);
            Check(e.Exact && e.Window.Depth == deepest.Depth && e.Window.Sum == deepest.Sum, "the trace is the record");
            Check(e.Stages.Length == deepest.Depth && e.Nodes.Length >= e.Stages.Length, "a stage per stage run");
            int width, height;
            byte[] page = context.ExplainPicture(deepest.Box, -1, out width, out height);
            Check(page.Length == 3 * width * height && width > 600, "the picture");
            double[] iou;
            Window[] over = context.WhyMissed(deepest.Box, out iou);
            Check(over.Length == iou.Length && over.Length >= 1 && over[0].Depth == deepest.Depth, "why missed, deepest first");
            int[] levels;
            double[] weights;
            Box[] boxes = context.Confidences(0, 0.2, out levels, out weights);
            Check(boxes.Length == accepted && levels.Length == accepted && weights.Length == accepted, "a confidence per detection");
            refused = false;
            try { context.Explain(new Box(w - 10, 0, 40, 40)); }
            catch (QuorvaneException ex) { refused = ex.Message.Contains("not inside"); }
            Check(refused, "a box outside the frame is refused");
        }
    }

    private static void OptionsReadBack()
    {
        using (Classifier face = new Classifier(cascade_))
        using (ScanContext context = new ScanContext(face))
        {
            Check(context.Threads == 1 && context.MinFaceFactor == 4 && context.Palette == Palette.Plasma
                  && context.Mode == ScanMode.Heatmap && context.View == View.Heat
                  && context.ColourScale == ColourScale.Frame && !context.DebugDump, "defaults");
            context.Threads = 3;
            context.MinFaceFactor = 6;
            context.Palette = Palette.NipySpectral;
            context.View = View.Depth;
            context.ScaleFactor = 1.25;
            context.MinSize = 40;
            context.SetStages(1, 2);
            context.SetFixedRange(-5, 70);
            Check(context.Threads == 3 && context.MinFaceFactor == 6 && context.Palette == Palette.NipySpectral
                  && context.View == View.Depth && context.ScaleFactor == 1.25 && context.MinSize == 40,
                  "options set");
            Check(context.GetInt(ContextOption.StageFirst) == 1 && context.GetInt(ContextOption.StageLast) == 2,
                  "stages");
            Check(context.ColourScale == ColourScale.Fixed && context.GetInt(ContextOption.RangeLo) == -5
                  && context.GetInt(ContextOption.RangeHi) == 70, "fixed range");
        }
    }

    private static void Throws(Action call, string what, Func<string, bool> message = null)
    {
        try { call(); }
        catch (QuorvaneException e)
        {
            Check(!string.IsNullOrEmpty(e.Message) && (message == null || message(e.Message)),
                  what + ": message " + e.Message);
            return;
        }
        throw new Exception(what + ": no QuorvaneException");
    }

    private static void FailuresRaise()
    {
        string missing = Path.Combine(work_, "missing.xml");
        Throws(() => new Classifier(missing), "a missing cascade", m => m.Contains(missing));
        string bad = Path.Combine(work_, "bad.xml");
        File.WriteAllText(bad, "<opencv_storage><cascade>");
        Throws(() => new Classifier(bad), "a malformed cascade");
        byte[] frame = MakeFrame(64, 48, 5);
        using (Classifier face = new Classifier(cascade_))
        {
            // Height 16 / factor 4 gives a first window below the smallest the scan grows from.
            Throws(() => face.Scan(new byte[16 * 16 * 3], 16, 16), "a too small frame");
            Throws(() => face.Scan(frame, new byte[10], 64, 48), "a short buffer");
            using (ScanContext context = new ScanContext(face))
            {
                Throws(() => context.Palette = (Palette)99, "an unknown palette");
                Throws(() => context.Scan(new byte[16 * 16], new ImageLayout(16, 16, PixelFormat.Grey)), "a too small frame");
                Throws(() => context.Scan(frame, new ImageLayout(64, 49, PixelFormat.Rgb)), "a short input");
                Throws(() => context.Scan(frame, new ImageLayout(64, 48, PixelFormat.Rgb), new byte[100],
                                          new ImageLayout(64, 48, PixelFormat.Rgb)), "a short output");
                Throws(() => context.Scan(frame, new ImageLayout(64, 48, PixelFormat.Rgb), new byte[64 * 48],
                                          new ImageLayout(64, 48, PixelFormat.Grey)), "a grey output");
                // The context is still good.
                byte[] heat = new byte[frame.Length];
                context.Scan(frame, new ImageLayout(64, 48, PixelFormat.Rgb), heat, new ImageLayout(64, 48, PixelFormat.Rgb));
                SameBytes(CScan(frame, 64, 48), heat, "after the failures");
            }
        }
    }

    private static void QuietModeUsesTheSink()
    {
        List<string> records = new List<string>();
        Library.SetLogSink((level, target, file, line, message) => { lock (records) records.Add(level + " " + message); },
                           LogLevel.Info);
        if (!Library.SetQuiet(true)) throw new Skip("the library has no quiet mode");
        try
        {
            using (new Classifier(cascade_)) { }
            Throws(() => new Classifier(Path.Combine(work_, "gone.xml")), "a missing cascade");
        }
        finally
        {
            Library.SetQuiet(false);
            Library.SetLogSink(null);
        }
        Check(records.Contains("Info Using cascade file: " + cascade_), "the load line at information level");
        Check(records.Exists(r => r.StartsWith("Error ") && r.Contains("gone.xml")), "the failure at error level");
    }

    // In a process of its own, whose two streams the parent reads: with quiet mode on, a good
    // and a bad load and a failing scan write nothing, and every line reaches the sink.
    private static int QuietChild(string bad)
    {
        List<string> records = new List<string>();
        Library.SetLogSink((level, target, file, line, message) => { lock (records) records.Add(level + " " + message); },
                           LogLevel.Info);
        Library.SetQuiet(true);
        int failures = 0;
        using (Classifier face = new Classifier(cascade_))
        {
            try { new Classifier(bad); } catch (QuorvaneException) { ++failures; }
            try { face.Scan(new byte[16 * 16 * 3], 16, 16); } catch (QuorvaneException) { ++failures; }
            using (ScanContext context = new ScanContext(face))
                try { context.Scan(new byte[16 * 16], new ImageLayout(16, 16, PixelFormat.Grey)); }
                catch (QuorvaneException) { ++failures; }
        }
        bool loads = records.Contains("Info Using cascade file: " + cascade_) && records.Contains("Info Using cascade file: " + bad);
        int errors = records.FindAll(r => r.StartsWith("Error ")).Count;
        return failures == 3 && loads && errors >= 3 ? 0 : 1;
    }

    private static void QuietModeWritesNothing()
    {
        if (!Library.SetQuiet(false)) throw new Skip("the library has no quiet mode");
        string bad = Path.Combine(work_, "bad.xml");
        File.WriteAllText(bad, "<opencv_storage><cascade>");
        string mono = Process.GetCurrentProcess().MainModule.FileName;
        string self = typeof(QuorvaneTests).Assembly.Location;
        ProcessStartInfo start = new ProcessStartInfo(mono, Quote(self) + " --quiet-child " + Quote(bad));
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        start.RedirectStandardError = true;
        using (Process p = Process.Start(start))
        {
            System.Threading.Tasks.Task<string> err = p.StandardError.ReadToEndAsync();
            string output = p.StandardOutput.ReadToEnd();
            p.WaitForExit();
            Check(output == "" && err.Result == "", "quiet mode wrote [" + output + "] and [" + err.Result + "]");
            Check(p.ExitCode == 0, "the child's sink missed lines (exit " + p.ExitCode + ")");
        }
    }

    private static void HandlesAndLifetimes()
    {
        byte[] frame = MakeFrame(64, 48, 6);
        Classifier face = new Classifier(cascade_);
        ScanContext context = new ScanContext(face);
        // The context keeps the classifier's handle alive after the classifier is disposed.
        face.Dispose();
        face.Dispose();
        Check(!context.Handle.IsClosed, "the context outlives its classifier's Dispose");
        byte[] heat = new byte[frame.Length];
        context.Scan(frame, new ImageLayout(64, 48, PixelFormat.Rgb), heat, new ImageLayout(64, 48, PixelFormat.Rgb));
        SameBytes(CScan(frame, 64, 48), heat, "scan after the classifier's Dispose");
        bool refused = false;
        try { new ScanContext(face); } catch (ObjectDisposedException) { refused = true; }
        Check(refused, "a disposed classifier makes no context");
        refused = false;
        try { face.Scan(frame, 64, 48); } catch (ObjectDisposedException) { refused = true; }
        Check(refused, "a disposed classifier refuses to scan");
        context.Dispose();
        context.Dispose();
        refused = false;
        try { context.Scan(frame, new ImageLayout(64, 48, PixelFormat.Rgb)); } catch (ObjectDisposedException) { refused = true; }
        Check(refused, "a disposed context refuses to scan");
        // Handles dropped without Dispose are freed by their finalizers.
        for (int i = 0; i < 3; ++i) new ScanContext(new Classifier(cascade_));
        GC.Collect();
        GC.WaitForPendingFinalizers();
    }

    private static void CascadeContentsAgreeWithTheXml()
    {
        System.Xml.XmlDocument doc = new System.Xml.XmlDocument();
        doc.Load(cascade_);
        System.Xml.XmlNode cascade = doc.DocumentElement.SelectSingleNode("cascade");
        System.Xml.XmlNodeList xmlStages = cascade.SelectNodes("stages/_");
        System.Xml.XmlNodeList xmlFeatures = cascade.SelectNodes("features/_");
        using (Classifier face = new Classifier(cascade_))
        {
            CascadeInfo info = face.Info();
            Check(info.WindowWidth == int.Parse(cascade.SelectSingleNode("width").InnerText), "window width");
            Check(info.WindowHeight == int.Parse(cascade.SelectSingleNode("height").InnerText), "window height");
            Check(info.StageCount == (ulong)xmlStages.Count, "stage count");
            Check(info.FeatureCount == (ulong)xmlFeatures.Count, "feature count");
            Check(info.DetectorProblem == null, "the detector reads it");
            Stage[] stages = face.Stages();
            ulong weaks = 0;
            for (int s = 0; s < xmlStages.Count; ++s)
            {
                System.Xml.XmlNodeList xmlWeaks = xmlStages[s].SelectNodes("weakClassifiers/_");
                Check(stages[s].WeakClassifiers.Length == xmlWeaks.Count, "stage " + s + " weak count");
                Check(info.StageWeakCounts[s] == (ulong)xmlWeaks.Count, "info's stage " + s + " weak count");
                Check(stages[s].Threshold == double.Parse(xmlStages[s].SelectSingleNode("stageThreshold").InnerText,
                                                          System.Globalization.CultureInfo.InvariantCulture),
                      "stage " + s + " threshold");
                for (int w = 0; w < xmlWeaks.Count; ++w)
                {
                    string[] nodes = xmlWeaks[w].SelectSingleNode("internalNodes").InnerText.Split(
                        new[] { ' ', '\n', '\t', '\r' }, StringSplitOptions.RemoveEmptyEntries);
                    WeakClassifier weak = stages[s].WeakClassifiers[w];
                    Check(weak.Feature == long.Parse(nodes[2]), "feature index");
                    Check(weak.Nodes.Length == nodes.Length / 4, "node count");
                    System.Xml.XmlNodeList rects = xmlFeatures[(int)weak.Feature].SelectNodes("rects/_");
                    Check(weak.Rects.Length == rects.Count, "rectangle count");
                    string[] first = rects[0].InnerText.Split(new[] { ' ', '\n', '\t', '\r' },
                                                              StringSplitOptions.RemoveEmptyEntries);
                    Check(weak.Rects[0].X == uint.Parse(first[0]) && weak.Rects[0].Height == uint.Parse(first[3]),
                          "first rectangle");
                    Check(weak.Leaves.Length == 2, "two leaves");
                    ++weaks;
                }
            }
            Check(info.WeakCount == weaks, "weak count");
        }
    }

    private static void AtlasAndWeightMap()
    {
        using (Classifier face = new Classifier(cascade_))
        {
            Picture one = face.Atlas(new PictureOptions { FirstStage = 0, LastStage = 0, Cell = 4, Labels = false });
            // One 96 x 96 cell with an 8-pixel margin.
            Check(one.Width == 112 && one.Height == 112 && one.Rgb.Length == 3 * 112 * 112, "one cell's size");
            byte[] grey = new byte[3 * 48 * 48];
            for (int i = 0; i < grey.Length; ++i) grey[i] = 30;
            Picture dark = face.Atlas(new PictureOptions { FirstStage = 0, LastStage = 0, Cell = 4, Labels = false,
                                                           Under = grey, UnderWidth = 48, UnderHeight = 48 });
            Check(dark.Width == one.Width, "a picture under the window keeps the size");
            bool differs = false;
            for (int i = 0; i < one.Rgb.Length && !differs; ++i) differs = one.Rgb[i] != dark.Rgb[i];
            Check(differs, "a picture under the window shows");
            Picture map = face.WeightMap(new PictureOptions { PerStage = true, Palette = PictureOptions.DivergingPalette });
            Check(map.Width > 0 && map.Rgb.Length == 3L * map.Width * map.Height, "weight map");
            Throws(() => face.Atlas(new PictureOptions { LastStage = 99 }), "a stage past the end",
                   m => m.Contains("stage 99 is past the cascade's 25 stages"));
            Throws(() => face.WeightMap(new PictureOptions { Palette = 9 }), "an unknown palette",
                   m => m.Contains("unknown palette 9"));
        }
    }
}
