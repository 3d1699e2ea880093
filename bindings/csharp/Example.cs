// A small host of Quorvane.cs: loads a cascade, scans a frame through a scan context on every
// core, prints what the scan found and writes the heatmap as a PPM picture.
//
//   mcs -out:Example.exe Quorvane.cs Example.cs
//   mono Example.exe CASCADE [OUT.ppm [WIDTH HEIGHT]]
using System;
using System.IO;
using System.Text;
using Quorvane;

internal static class Example
{
    private static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: Example.exe CASCADE [OUT.ppm [WIDTH HEIGHT]]");
            return 2;
        }
        string output = args.Length > 1 ? args[1] : "heatmap.ppm";
        int width = args.Length > 3 ? int.Parse(args[2]) : 320;
        int height = args.Length > 3 ? int.Parse(args[3]) : 240;

        // A host without a console (a game engine) keeps the library's lines in its own log.
        Library.SetLogSink((level, target, file, line, message) =>
        {
            if (level <= LogLevel.Warn) Console.Error.WriteLine("quorvane " + level + ": " + message);
        }, LogLevel.Info);
        Library.SetQuiet(true);

        // A stand-in for a camera frame: Unity's RGBA32 layout, rows from the bottom.
        byte[] frame = new byte[4 * width * height];
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                int at = 4 * (y * width + x);
                bool disc = (x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2) < height * height / 16;
                frame[at] = (byte)(disc ? 230 : x * 255 / width);
                frame[at + 1] = (byte)(disc ? 40 : y * 255 / height);
                frame[at + 2] = (byte)((x ^ y) & 0xff);
                frame[at + 3] = 255;
            }

        try
        {
            using (Classifier cascade = new Classifier(args[0]))
            using (ScanContext context = new ScanContext(cascade))
            {
                context.Threads = 0;  // one per core
                context.Palette = Palette.Plasma;
                byte[] heat = new byte[frame.Length];
                context.ScanUnityRgba32(frame, width, height, heat);

                int accepted, rejected;
                context.Counts(out accepted, out rejected);
                Console.WriteLine("windows accepted/rejected: " + accepted + "/" + rejected);
                Console.WriteLine("window sizes: " + context.Levels().Length);
                Box[] grouped = context.Grouped(3, 0.2);
                Console.WriteLine("grouped detections: " + grouped.Length);
                foreach (Box b in grouped) Console.WriteLine("  " + b);
                Console.WriteLine("context memory: " + context.Memory + " bytes");

                WritePpm(output, heat, width, height);
                Console.WriteLine("wrote " + output);
            }
        }
        catch (QuorvaneException e)
        {
            Console.Error.WriteLine("quorvane: " + e.Message);
            return 1;
        }
        finally
        {
            Library.SetQuiet(false);
            Library.SetLogSink(null);
        }
        return 0;
    }

    // PPM rows run from the top; the RGBA32 picture's from the bottom.
    private static void WritePpm(string path, byte[] rgbaBottomUp, int width, int height)
    {
        using (FileStream f = File.Create(path))
        {
            byte[] header = Encoding.ASCII.GetBytes("P6\n" + width + " " + height + "\n255\n");
            f.Write(header, 0, header.Length);
            byte[] row = new byte[3 * width];
            for (int y = height - 1; y >= 0; --y)
            {
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c) row[3 * x + c] = rgbaBottomUp[4 * (y * width + x) + c];
                f.Write(row, 0, row.Length);
            }
        }
    }
}
