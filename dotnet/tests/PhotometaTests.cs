// The binding's tests, a runner of its own: mono photometa-tests.exe SAMPLE.jpg
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading.Tasks;
using PhotometaNet;

static class PhotometaTests
{
    static int failures;
    static string sample;
    static string dir;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine($"FAILED: {what}");
    }

    static Exception Thrown(Action call)
    {
        try { call(); } catch (Exception e) { return e; }
        return null;
    }

    static void ReadsAgree()
    {
        string json = Photometa.Read(sample);
        Check(json.Contains("\"make\":\"Canon\"") && json.Contains("\"gps_lat\":35.658581"), "read: " + json);
        byte[] data = File.ReadAllBytes(sample);
        Check(Photometa.Read(data) == json, "read of bytes");
        using (var stream = File.OpenRead(sample)) Check(Photometa.Read(stream) == json, "read of a stream");
        Check(Photometa.HasGps(sample) && Photometa.HasGps(data), "has GPS");
        Check(Photometa.Format(sample) == "JPEG", "format");
        Check(Photometa.Audit(data).Contains("\"category\":\"location\""), "audit");
    }

    static void StripsAgree()
    {
        byte[] data = File.ReadAllBytes(sample);
        foreach (Level level in Enum.GetValues(typeof(Level)))
        {
            string output = Path.Combine(dir, $"out-{level}.jpg");
            Photometa.Strip(sample, output, level);
            byte[] copy = Photometa.Strip(data, level);
            Check(copy.SequenceEqual(File.ReadAllBytes(output)), $"strip {level}: the copies differ");
            Check(!Photometa.HasGps(copy), $"strip {level} left GPS");
        }
        Check(Photometa.Read(Photometa.Strip(new MemoryStream(data))) == "{}", "private keeps no EXIF data");
        var err = Thrown(() => Photometa.Strip(sample, Path.Combine(dir, "out-Gps.jpg"), Level.Gps)) as PhotometaException;
        Check(err != null && err.Status == Status.Exists && err.Path == Path.Combine(dir, "out-Gps.jpg"), "an existing copy: " + err);
    }

    static void ErrorsByStatus()
    {
        string notes = Path.Combine(dir, "notes.txt");
        File.WriteAllText(notes, "secret GPS 35.658581");
        var missing = Thrown(() => Photometa.Read(Path.Combine(dir, "missing.jpg")));
        Check(missing is FileNotFoundException f && f.FileName == Path.Combine(dir, "missing.jpg") &&
              (Status)missing.Data["photometa.status"] == Status.NotFound, "missing: " + missing);
        var cases = new List<Tuple<Func<object>, Status, string>>
        {
            Tuple.Create<Func<object>, Status, string>(() => Photometa.Read(notes), Status.UnsupportedFormat, notes),
            Tuple.Create<Func<object>, Status, string>(() => Photometa.Audit(dir), Status.IsDirectory, dir),
            Tuple.Create<Func<object>, Status, string>(
                () => Photometa.Read(System.Text.Encoding.UTF8.GetBytes("secret GPS 35.658581")), Status.UnsupportedFormat, null),
            Tuple.Create<Func<object>, Status, string>(() => Photometa.Strip(new byte[0]), Status.EmptyFile, null),
            Tuple.Create<Func<object>, Status, string>(
                () => Photometa.HasGps(new MemoryStream(new byte[Photometa.MaxFileSize + 1])), Status.TooLarge, null),
        };
        foreach (var c in cases)
        {
            Status want = c.Item2;
            string path = c.Item3;
            var e = Thrown(() => c.Item1()) as PhotometaException;
            Check(e != null && e.Status == want && e.Path == path && !e.Message.Contains("secret"), $"{want}: {e}");
        }
        Check(Thrown(() => Photometa.Read("a\0b.jpg")) is ArgumentException, "a NUL in a path");
    }

    static void ThreadsAtOnce()
    {
        byte[] data = File.ReadAllBytes(sample);
        string want = Photometa.Read(data);
        byte[] copy = Photometa.Strip(data);
        bool same = true;
        Parallel.For(0, 400, i => { if (Photometa.Read(data) != want || !Photometa.Strip(data).SequenceEqual(copy)) same = false; });
        Check(same, "threads at once");
    }

    static int Main(string[] args)
    {
        sample = args[0];
        dir = Path.Combine(Path.GetTempPath(), "photometa-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        try
        {
            foreach (var test in new Action[] { ReadsAgree, StripsAgree, ErrorsByStatus, ThreadsAtOnce })
            {
                try { test(); }
                catch (Exception e) { failures++; Console.Error.WriteLine($"FAILED: {test.Method.Name}: {e}"); }
            }
        }
        finally
        {
            Directory.Delete(dir, true);
        }
        Console.WriteLine(failures == 0 ? "all passed" : $"{failures} failed");
        return failures == 0 ? 0 : 1;
    }
}
