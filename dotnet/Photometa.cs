// photometa for .NET and Mono: P/Invoke over the host library
// (libphotometa_host.so.1), whose calls each return a status. No handle is
// owned: every document and copy the library allocates is copied into
// managed memory and given back before the call returns, so every method may
// run on any number of threads at once. An exception never holds the
// photo's content, only the path given.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace PhotometaNet
{
    /// <summary>How much metadata Strip removes.</summary>
    public enum Level
    {
        All = 0,       // every EXIF block
        Gps = 1,       // every GPS pointer and directory
        GpsDevice = 2, // as Gps, and the device's names
        Private = 3,   // only what shows the photo is kept
    }

    /// <summary>What a call of the library did; the values are the C header's.</summary>
    public enum Status
    {
        Ok = 0,
        NotFound = 1,
        PermissionDenied = 2,
        IsDirectory = 3,
        NotRegularFile = 4,
        EmptyFile = 5,
        TooLarge = 6,
        UnsupportedFormat = 7,
        Damaged = 8,
        Unproved = 9,
        Exists = 10,
        InvalidArgument = 11,
        OutOfMemory = 12,
        IoError = 13,
        NoSpace = 14,
        TooManyOpenFiles = 15,
        Changed = 16,
    }

    /// <summary>A file or photo the library refused; Status says why, Path names the file (null for data).</summary>
    public class PhotometaException : IOException
    {
        public Status Status { get; }
        public string Path { get; }

        public PhotometaException(Status status, string path, string message) : base(message)
        {
            Status = status;
            Path = path;
        }
    }

    /// <summary>The calls, on paths, byte arrays and streams.</summary>
    public static class Photometa
    {
        /// <summary>The most the library loads of one file (64 MiB).</summary>
        public const int MaxFileSize = 64 << 20;

        const string Host = "libphotometa_host.so.1";
        const uint NewFile = 1;

        [DllImport(Host)] static extern IntPtr photometa_status_text(int status);
        [DllImport(Host)] static extern int photometa_format_of(byte[] path, out int format);
        [DllImport(Host)] static extern IntPtr photometa_format_name(int format);
        [DllImport(Host)] static extern int photometa_has_gps(byte[] path, out int hasGps);
        [DllImport(Host)] static extern int photometa_has_gps_bytes(byte[] data, UIntPtr size, out int hasGps);
        [DllImport(Host)] static extern int photometa_read(byte[] path, out IntPtr json);
        [DllImport(Host)] static extern int photometa_read_bytes(byte[] data, UIntPtr size, out IntPtr json);
        [DllImport(Host)] static extern int photometa_strip(byte[] inPath, byte[] outPath, int level, uint flags);
        [DllImport(Host)] static extern int photometa_strip_bytes(byte[] data, UIntPtr size, int level, out IntPtr copy, out UIntPtr copySize);
        [DllImport(Host)] static extern int photometa_audit(byte[] path, out IntPtr json);
        [DllImport(Host)] static extern int photometa_audit_bytes(byte[] data, UIntPtr size, byte[] name, out IntPtr json);
        [DllImport(Host)] static extern void photometa_free(IntPtr p);

        /// <summary>The status in the library's words: "no such file", ...</summary>
        public static string StatusText(Status status) => Marshal.PtrToStringAnsi(photometa_status_text((int)status));

        /// <summary>Whether the EXIF data of the file points to GPS data (false also without usable EXIF data).</summary>
        public static bool HasGps(string path)
        {
            Check(photometa_has_gps(CPath(path), out int answer), path);
            return answer == 1;
        }

        public static bool HasGps(byte[] data)
        {
            Check(photometa_has_gps_bytes(NotNull(data), Size(data), out int answer), null);
            return answer == 1;
        }

        public static bool HasGps(Stream stream) => HasGps(ReadAll(stream));

        /// <summary>The EXIF summary as JSON ("{}" without EXIF data): make, model, datetime, gps_lat, gps_lon, gps_alt, width, height, orientation, software.</summary>
        public static string Read(string path)
        {
            int status = photometa_read(CPath(path), out IntPtr json);
            Check(status, path);
            return TakeText(json);
        }

        public static string Read(byte[] data)
        {
            int status = photometa_read_bytes(NotNull(data), Size(data), out IntPtr json);
            Check(status, null);
            return TakeText(json);
        }

        public static string Read(Stream stream) => Read(ReadAll(stream));

        /// <summary>Writes a copy of src without its metadata to dst, which must not exist yet
        /// (no failure leaves a file there); dst equal to src replaces the file, only on success.</summary>
        public static void Strip(string src, string dst, Level level = Level.Private)
        {
            byte[] input = CPath(src), output = CPath(dst);
            int status = photometa_strip(input, output, (int)level, src == dst ? 0 : NewFile);
            if (status == 0) return;
            // The source is named when the status is its own; otherwise the copy's path.
            bool sourcesOwn = src == dst || (status != (int)Status.Exists && status != (int)Status.NoSpace &&
                              (!IsOpenFailure(status) || photometa_format_of(input, out _) == status));
            Check(status, sourcesOwn ? src : dst);
        }

        /// <summary>The stripped copy of a photo in memory.</summary>
        public static byte[] Strip(byte[] data, Level level = Level.Private)
        {
            int status = photometa_strip_bytes(NotNull(data), Size(data), (int)level, out IntPtr copy, out UIntPtr size);
            Check(status, null);
            try
            {
                var bytes = new byte[(long)size.ToUInt64()];
                Marshal.Copy(copy, bytes, 0, bytes.Length);
                return bytes;
            }
            finally
            {
                photometa_free(copy);
            }
        }

        public static byte[] Strip(Stream stream, Level level = Level.Private) => Strip(ReadAll(stream), level);

        /// <summary>The audit's document as JSON: {"file":...,"findings":[{"category","source","name","value"},...]}.</summary>
        public static string Audit(string path)
        {
            int status = photometa_audit(CPath(path), out IntPtr json);
            Check(status, path);
            return TakeText(json);
        }

        public static string Audit(byte[] data)
        {
            int status = photometa_audit_bytes(NotNull(data), Size(data), null, out IntPtr json);
            Check(status, null);
            return TakeText(json);
        }

        public static string Audit(Stream stream) => Audit(ReadAll(stream));

        /// <summary>"JPEG", "PNG", "WebP", "HEIF", "AVIF", "GIF", "JPEG XL", one the library refuses ("TIFF"), or "".</summary>
        public static string Format(string path)
        {
            Check(photometa_format_of(CPath(path), out int format), path);
            return Marshal.PtrToStringAnsi(photometa_format_name(format));
        }

        static bool IsOpenFailure(int status) =>
            status == (int)Status.NotFound || status == (int)Status.PermissionDenied || status == (int)Status.IsDirectory;

        // The exception of each status, as .NET names them where it has one.
        static void Check(int status, string path)
        {
            if (status == 0) return;
            var named = (Status)status;
            string text = StatusText(named);
            string message = path == null ? text : $"{text}: '{path}'";
            Exception err;
            switch (named)
            {
                case Status.NotFound: err = new FileNotFoundException(message, path); break;
                case Status.PermissionDenied: err = new UnauthorizedAccessException(message); break;
                case Status.OutOfMemory: err = new OutOfMemoryException(message); break;
                default: err = new PhotometaException(named, path, message); break;
            }
            err.Data["photometa.status"] = named;
            throw err;
        }

        static byte[] CPath(string path)
        {
            if (path == null) throw new ArgumentNullException(nameof(path));
            if (path.IndexOf('\0') >= 0) throw new ArgumentException("a path must not hold a null character", nameof(path));
            var bytes = new byte[Encoding.UTF8.GetByteCount(path) + 1];
            Encoding.UTF8.GetBytes(path, 0, path.Length, bytes, 0);
            return bytes;
        }

        static byte[] NotNull(byte[] data) => data ?? throw new ArgumentNullException(nameof(data));

        static UIntPtr Size(byte[] data) => new UIntPtr((ulong)data.LongLength);

        // The stream to its end, or one byte past the limit, so an oversized one is told.
        static byte[] ReadAll(Stream stream)
        {
            if (stream == null) throw new ArgumentNullException(nameof(stream));
            var buffer = new MemoryStream();
            var chunk = new byte[81920];
            int n;
            while (buffer.Length <= MaxFileSize && (n = stream.Read(chunk, 0, (int)Math.Min(chunk.Length, MaxFileSize + 1 - buffer.Length))) > 0)
                buffer.Write(chunk, 0, n);
            if (buffer.Length > MaxFileSize)
                throw new PhotometaException(Status.TooLarge, null, StatusText(Status.TooLarge));
            return buffer.ToArray();
        }

        static string TakeText(IntPtr text)
        {
            try
            {
                int length = 0;
                while (Marshal.ReadByte(text, length) != 0) length++;
                var bytes = new byte[length];
                Marshal.Copy(text, bytes, 0, length);
                return Encoding.UTF8.GetString(bytes);
            }
            finally
            {
                photometa_free(text);
            }
        }
    }
}
