// The managed codec class, seen from the framework's side: the stand-in
// creates it by name from its assembly, and each of its four methods must give
// exactly what the native entry point gives for an identical record, on
// success and on failure, leaving the same results behind. Every case runs the
// same preparation twice, once for a direct native call and once for the
// managed method, and compares status, results and written files; every case
// ends with the host's ledger balanced. The closing line reads
// "N passed, N failed"; the exit code is non-zero on any failure.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using Varnek.Codecs;
using Varnek.Internal;

namespace Dibkit.Tests
{
    // The filter's entry points, called directly.
    internal static class Filter
    {
        [DllImport("dibkit_bmp")] public static extern int fltInfoBMP(IntPtr dispatch);
        [DllImport("dibkit_bmp")] public static extern int fltLoadBMP(IntPtr dispatch);
        [DllImport("dibkit_bmp")] public static extern int fltSaveBMP(IntPtr dispatch);
        [DllImport("dibkit_bmp")] public static extern int fltDeletePageBMP(IntPtr dispatch);
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct InfoSummary
    {
        public ulong SizeMem;
        public int Format, Width, Height, BitsPerPixel, ViewPerspective, Order;
        public int PageNumber, TotalPages, XResolution, YResolution;
        public uint Flags;
        public int OptionsPageNumber;
        public fixed ushort Compression[20];
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct LoadSummary
    {
        public ulong PixelHash, PaletteHash;
        public int Format;
        public uint RedMask, GreenMask, BlueMask;
        public int Width, Height, BitsPerPixel, BytesPerLine, ColorsUsed, Order, ViewPerspective;
        public int XResolution, YResolution, HasRegion, RowsDelivered;
        public uint FlagsSeen;
        public int LastRowIndex;
        public uint LastRowFlags;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct SaveSummary
    {
        public int Format, BitsPerPixel;
        public uint Flags;
    }

    // The host's record preparation and test seam (host/include/dibkit/records.h).
    internal static class Host
    {
        const string Lib = "dibkit_host";
        [DllImport(Lib)] public static extern int dibkit_PrepareInfo(byte[] path, int page, out IntPtr record);
        [DllImport(Lib)] public static extern void dibkit_ReleaseInfo(IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_PrepareLoad(byte[] path, int page, int readBufferSize, out IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_PrepareLoadBitmap(byte[] path, int page, int readBufferSize,
                                                                           int width, int height, int bitsPerPixel, out IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_LoadFailAtRow(IntPtr record, int row, int status);
        [DllImport(Lib)] public static extern void dibkit_ReleaseLoad(IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_PrepareSave(byte[] path, int width, int height, int sourceBits,
                                                                     int format, int bitsPerPixel, uint flags, int page,
                                                                     out IntPtr record);
        [DllImport(Lib)] public static extern void dibkit_ReleaseSave(IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_PrepareDeletePage(byte[] path, int page, out IntPtr record);
        [DllImport(Lib)] public static extern void dibkit_ReleaseDeletePage(IntPtr record);
        [DllImport(Lib)] public static extern int dibkit_InfoResult(IntPtr record, out InfoSummary summary);
        [DllImport(Lib)] public static extern int dibkit_LoadResult(IntPtr record, out LoadSummary summary);
        [DllImport(Lib)] public static extern int dibkit_SaveResult(IntPtr record, out SaveSummary summary);
        [DllImport(Lib)] public static extern IntPtr dibkit_StatusName(int status);
        [DllImport(Lib)] public static extern void dibkit_LedgerReset();
        [DllImport(Lib)] public static extern int dibkit_LedgerBalanced(byte[] text, int size);
        [DllImport(Lib)] public static extern int dibkit_ArmFault(byte[] kind, ulong n, int status);
        [DllImport(Lib)] public static extern void dibkit_DisarmFault();
        [DllImport(Lib)] public static extern int dibkit_FaultFired();

        public static byte[] Utf8(string s) { return s == null ? null : Encoding.UTF8.GetBytes(s + "\0"); }

        public static string Status(int status)
        {
            return Marshal.PtrToStringAnsi(dibkit_StatusName(status)) + " (" + status + ")";
        }

        // Null when balanced, else what is left.
        public static string LedgerLeft()
        {
            var text = new byte[4096];
            if (dibkit_LedgerBalanced(text, text.Length) == 1) return null;
            int n = Array.IndexOf(text, (byte)0);
            return Encoding.UTF8.GetString(text, 0, n < 0 ? text.Length : n);
        }
    }

    internal static class St
    {
        public const int SUCCESS = 1, FAILURE = 0, ERR_MEMORY = -1, ERR_READ = -7, ERR_FORMAT = -9, ERR_OPEN = -10;
        public const int ERR_CREATE = -14, ERR_UNSUPPORTED = -16, ERR_BPP = -27, ERR_NO_PAGE = -310, ERR_LAST_PAGE = -311;
        public const int FMT_BMP = 6, FMT_ICO = 91, FMT_RAW = 156;
    }

    // Little-endian fixture builder.
    internal sealed class Bytes
    {
        readonly List<byte> b = new List<byte>();
        public Bytes U8(int v) { b.Add((byte)v); return this; }
        public Bytes U16(int v) { U8(v); U8(v >> 8); return this; }
        public Bytes U32(long v) { U16((int)(v & 0xFFFF)); U16((int)((v >> 16) & 0xFFFF)); return this; }
        public Bytes Ascii(string s) { foreach (char c in s) U8(c); return this; }
        public Bytes Fill(int n, int v) { for (int i = 0; i < n; ++i) U8(v); return this; }
        public Bytes Cut(int n) { if (b.Count > n) b.RemoveRange(n, b.Count - n); return this; }
        public int Count { get { return b.Count; } }
        public byte[] Build() { return b.ToArray(); }

        public Bytes FileHeader(int pixelOffset, int fileSize) { return Ascii("BM").U32(fileSize).U16(0).U16(0).U32(pixelOffset); }
        public Bytes Info(int headerSize, int w, int h, int bpp, int compression, int colorsUsed)
        {
            U32(headerSize).U32(w).U32(h).U16(1).U16(bpp).U32(compression).U32(0).U32(2835).U32(2835).U32(colorsUsed).U32(0);
            return Fill(headerSize - 40, 0);
        }
    }

    internal static class Fixtures
    {
        // 4 × 3 pixels, 8 bits, 4 palette entries, bottom-up, every pixel different.
        public static byte[] Bmp8()
        {
            var f = new Bytes().FileHeader(14 + 40 + 16, 14 + 40 + 16 + 12).Info(40, 4, 3, 8, 0, 4);
            for (int i = 0; i < 4; ++i) f.U8(i * 60).U8(255 - i * 60).U8(i * 20).U8(0);
            for (int r = 0; r < 3; ++r) for (int x = 0; x < 4; ++x) f.U8((r + x) % 4);
            return f.Build();
        }

        // The same file with its last two rows missing (a short last row alone
        // is no failure).
        public static byte[] Bmp8Cut() { var b = Bmp8(); Array.Resize(ref b, b.Length - 8); return b; }

        // An OS/2 2.x header whose size field is 14: the query says FAILURE.
        public static byte[] Os2Header14()
        {
            return new Bytes().FileHeader(40, 40).U32(14).U32(2).U32(2).U16(1).U16(8).Fill(12, 0).Build();
        }

        public static byte[] Text() { return Encoding.ASCII.GetBytes("This is a note about bitmaps, not a bitmap.\n"); }

        // A one-image icon whose directory entry is missing.
        public static byte[] IconNoEntry() { return new byte[] { 0, 0, 1, 0, 1, 0 }; }

        // An icon of `count` 2 × 2 one-bit images (palette of 2, XOR and AND rows).
        public static byte[] Icon(int count)
        {
            const int imageSize = 40 + 8 + 8 + 8;
            var f = new Bytes().U16(0).U16(1).U16(count);
            for (int i = 0; i < count; ++i)
                f.U8(2).U8(2).U8(2).U8(0).U16(1).U16(1).U32(imageSize).U32(6 + 16 * count + imageSize * i);
            for (int i = 0; i < count; ++i)
            {
                f.Info(40, 2, 4, 1, 0, 0);
                f.U32(0x000000).U32(0xFFFFFF);
                f.U8(0x40 * (i + 1)).Fill(3, 0).U8(0x80).Fill(3, 0);  // XOR rows
                f.U8(0x00).Fill(3, 0).U8(0x40).Fill(3, 0);            // AND rows
            }
            return f.Build();
        }
    }

    internal static class Program
    {
        static int passed, failed;
        static string dir;
        static DefaultCodec codec;

        static void Check(string name, bool ok, string detail)
        {
            if (ok) { ++passed; Console.WriteLine("PASS " + name); }
            else { ++failed; Console.WriteLine("FAIL " + name + ": " + detail); }
        }

        static string WriteFixture(string name, byte[] bytes)
        {
            string path = Path.Combine(dir, name);
            File.WriteAllBytes(path, bytes);
            return path;
        }

        static byte[] Raw<T>(T value) where T : struct
        {
            int size = Marshal.SizeOf(typeof(T));
            IntPtr p = Marshal.AllocHGlobal(size);
            try
            {
                Marshal.StructureToPtr(value, p, false);
                var bytes = new byte[size];
                Marshal.Copy(p, bytes, 0, size);
                return bytes;
            }
            finally { Marshal.FreeHGlobal(p); }
        }

        static string Hex(byte[] b) { return b == null ? "(none)" : BitConverter.ToString(b); }

        static bool Same(byte[] a, byte[] b)
        {
            if (a == null || b == null) return a == b;
            if (a.Length != b.Length) return false;
            for (int i = 0; i < a.Length; ++i) if (a[i] != b[i]) return false;
            return true;
        }

        // ---------------------------------------------------------------------
        // What one call left: its status, the record's results and the file.
        sealed class Outcome
        {
            public int Status;
            public byte[] Results;
            public byte[] File;
            public bool FaultFired;
            public bool MisuseSeen;
            public string Ledger;   // null when balanced after the release
        }

        // One operation on one case: prepare a record, arm the fault, call,
        // read the results, release, and look at the ledger.
        sealed class Run
        {
            public Func<IntPtr> Prepare;               // IntPtr.Zero when preparing failed
            public Action<IntPtr> Release;
            public Func<IntPtr, byte[]> Results;
            public string FaultKind;                   // null: no fault
            public ulong FaultAt;
            public int FaultStatus = -1000;
            public bool Misuse;                        // the call makes the host record a misuse
            public string Path;                        // file to read afterwards; null: none
            public byte[] Restore;                     // written to Path before each call
        }

        static Outcome Call(Run run, Func<IntPtr, int> op)
        {
            if (run.Restore != null) File.WriteAllBytes(run.Path, run.Restore);
            else if (run.Path != null && File.Exists(run.Path)) File.Delete(run.Path);
            Host.dibkit_LedgerReset();
            IntPtr record = run.Prepare();
            var o = new Outcome();
            if (record == IntPtr.Zero) { o.Status = int.MinValue; return o; }
            if (run.FaultKind != null && Host.dibkit_ArmFault(Host.Utf8(run.FaultKind), run.FaultAt, run.FaultStatus) != St.SUCCESS)
                throw new InvalidOperationException("unknown fault kind " + run.FaultKind);
            try { o.Status = op(record); }
            finally
            {
                o.FaultFired = Host.dibkit_FaultFired() == 1;
                Host.dibkit_DisarmFault();
            }
            o.Results = run.Results(record);
            run.Release(record);
            o.File = run.Path != null && File.Exists(run.Path) ? File.ReadAllBytes(run.Path) : null;
            if (run.Misuse)
            {
                // The host must have seen the misuse; what it recorded is then
                // forgotten, and nothing may be left outstanding.
                o.MisuseSeen = Host.LedgerLeft() != null;
                Host.dibkit_LedgerReset();
            }
            o.Ledger = Host.LedgerLeft();
            return o;
        }

        // The managed method and the entry point on identical records; the
        // status must also be the one the case names.
        // Returns the native call's results, for checks of what the call did.
        static byte[] Compare(string name, Run run, Func<IntPtr, int> native, Func<IntPtr, int> managed,
                              int want)
        {
            Outcome n = Call(run, native);
            Outcome m = Call(run, managed);
            if (n.Status == int.MinValue || m.Status == int.MinValue)
            {
                Check(name, false, "the record could not be prepared");
                return null;
            }
            var problems = new List<string>();
            if (m.Status != n.Status)
                problems.Add("managed " + Host.Status(m.Status) + ", native " + Host.Status(n.Status));
            if (n.Status != want)
                problems.Add("have " + Host.Status(n.Status) + ", want " + Host.Status(want));
            if (!Same(m.Results, n.Results))
                problems.Add("results differ: managed " + Hex(m.Results) + ", native " + Hex(n.Results));
            if (!Same(m.File, n.File))
                problems.Add("files differ: managed " + Hex(m.File) + ", native " + Hex(n.File));
            if (run.FaultKind != null && !(n.FaultFired && m.FaultFired))
                problems.Add("the " + run.FaultKind + " fault did not fire");
            if (run.Misuse && !(n.MisuseSeen && m.MisuseSeen))
                problems.Add("the host recorded no misuse");
            if (n.Ledger != null) problems.Add("native call left: " + n.Ledger);
            if (m.Ledger != null) problems.Add("managed call left: " + m.Ledger);
            string label = name + " -> " + Host.Status(n.Status);
            Check(label, problems.Count == 0, string.Join("; ", problems));
            return n.Results;
        }

        static T FromBytes<T>(byte[] bytes) where T : struct
        {
            if (bytes == null) return default(T);
            GCHandle h = GCHandle.Alloc(bytes, GCHandleType.Pinned);
            try { return (T)Marshal.PtrToStructure(h.AddrOfPinnedObject(), typeof(T)); }
            finally { h.Free(); }
        }

        // ---------------------------------------------------------------------
        static void ClassShape()
        {
            Type type = codec.GetType();
            Check("factory creates Varnek.Codecs.Bmp.BmpCodec from its assembly",
                  type.FullName == "Varnek.Codecs.Bmp.BmpCodec" && type.Assembly.GetName().Name == "Varnek.Codecs.Bmp",
                  type.AssemblyQualifiedName);
            Check("class is internal and derives from DefaultCodec",
                  type.IsNotPublic && type.BaseType == typeof(DefaultCodec), "public " + type.IsPublic + ", base " + type.BaseType);
            ConstructorInfo ctor = type.GetConstructor(BindingFlags.Instance | BindingFlags.Public, null, Type.EmptyTypes, null);
            Check("public constructor without arguments", ctor != null && ctor.IsPublic, "none");

            var fields = new List<string>();
            for (Type t = type; t != null && t != typeof(object); t = t.BaseType)
                foreach (FieldInfo f in t.GetFields(BindingFlags.Instance | BindingFlags.Static | BindingFlags.Public |
                                                    BindingFlags.NonPublic | BindingFlags.DeclaredOnly))
                    fields.Add(t.Name + "." + f.Name);
            Check("class and base have no fields", fields.Count == 0, string.Join(", ", fields));

            foreach (string method in new[] { "fltInfo", "fltLoad", "fltSave", "fltDeletePage" })
            {
                MethodInfo mi = type.GetMethod(method, BindingFlags.Instance | BindingFlags.Public | BindingFlags.DeclaredOnly,
                                               null, new[] { typeof(IntPtr) }, null);
                bool ok = mi != null && mi.IsPublic && mi.IsVirtual && mi.ReturnType == typeof(int) &&
                          mi.GetBaseDefinition().DeclaringType == typeof(DefaultCodec);
                Check(method + " is a public override (IntPtr) -> int", ok, mi == null ? "missing" : mi.ToString());
            }

            bool grants = false;
            foreach (InternalsVisibleToAttribute a in type.Assembly.GetCustomAttributes(typeof(InternalsVisibleToAttribute), false))
                grants |= a.AssemblyName == "Varnek.Codecs";
            Check("assembly grants its internals to Varnek.Codecs", grants, "no InternalsVisibleTo(\"Varnek.Codecs\")");

            // A null record is refused with FAILURE instead of crashing the
            // runtime in the native entry point.
            Check("fltInfo(IntPtr.Zero) returns FAILURE", codec.fltInfo(IntPtr.Zero) == St.FAILURE, "other status");
            Check("fltLoad(IntPtr.Zero) returns FAILURE", codec.fltLoad(IntPtr.Zero) == St.FAILURE, "other status");
            Check("fltSave(IntPtr.Zero) returns FAILURE", codec.fltSave(IntPtr.Zero) == St.FAILURE, "other status");
            Check("fltDeletePage(IntPtr.Zero) returns FAILURE", codec.fltDeletePage(IntPtr.Zero) == St.FAILURE,
                  "other status");

            DefaultCodec second = CodecFactory.Create("Bmp");
            Check("each creation gives a fresh object", second != null && !ReferenceEquals(second, codec), "same object");
        }

        static byte[] InfoResults(IntPtr record)
        {
            InfoSummary s;
            return Host.dibkit_InfoResult(record, out s) == St.SUCCESS ? Raw(s) : null;
        }

        static byte[] LoadResults(IntPtr record)
        {
            LoadSummary s;
            return Host.dibkit_LoadResult(record, out s) == St.SUCCESS ? Raw(s) : null;
        }

        static byte[] SaveResults(IntPtr record)
        {
            SaveSummary s;
            return Host.dibkit_SaveResult(record, out s) == St.SUCCESS ? Raw(s) : null;
        }

        static Run InfoRun(string path, int page)
        {
            return new Run
            {
                Prepare = () => { IntPtr r; return Host.dibkit_PrepareInfo(Host.Utf8(path), page, out r) == St.SUCCESS ? r : IntPtr.Zero; },
                Release = Host.dibkit_ReleaseInfo,
                Results = InfoResults,
            };
        }

        static void Info()
        {
            string bmp = WriteFixture("info8.bmp", Fixtures.Bmp8());
            var info = FromBytes<InfoSummary>(Compare("fltInfo: 8-bit bitmap", InfoRun(bmp, 1), Filter.fltInfoBMP,
                                                      codec.fltInfo, St.SUCCESS));
            Check("fltInfo: the record holds the bitmap's description",
                  info.Format == St.FMT_BMP && info.Width == 4 && info.Height == 3 && info.BitsPerPixel == 8 &&
                  info.SizeMem == 12 && info.XResolution == 72 && info.YResolution == 72,
                  string.Format("format {0}, {1} x {2}, {3} bits, size {4}, {5} x {6} dpi", info.Format, info.Width,
                                info.Height, info.BitsPerPixel, info.SizeMem, info.XResolution, info.YResolution));
            Compare("fltInfo: text file", InfoRun(WriteFixture("note.txt", Fixtures.Text()), 1),
                    Filter.fltInfoBMP, codec.fltInfo, St.ERR_FORMAT);
            Compare("fltInfo: empty file", InfoRun(WriteFixture("empty.bmp", new byte[0]), 1),
                    Filter.fltInfoBMP, codec.fltInfo, St.ERR_READ);
            var icon = FromBytes<InfoSummary>(Compare("fltInfo: icon without its entry, page 5",
                                                      InfoRun(WriteFixture("noentry.ico", Fixtures.IconNoEntry()), 5),
                                                      Filter.fltInfoBMP, codec.fltInfo, St.ERR_READ));
            // The page is clamped in the options record, which the call writes through.
            Check("fltInfo: the clamped page is written back before the failure",
                  icon.TotalPages == 1 && icon.PageNumber == 1 && icon.OptionsPageNumber == 1,
                  string.Format("pages {0}, page {1}, options page {2}", icon.TotalPages, icon.PageNumber, icon.OptionsPageNumber));
            Compare("fltInfo: OS/2 header of 14 bytes", InfoRun(WriteFixture("os2-14.bmp", Fixtures.Os2Header14()), 1),
                    Filter.fltInfoBMP, codec.fltInfo, St.FAILURE);
            Run faulted = InfoRun(bmp, 1);
            faulted.FaultKind = "read";
            faulted.FaultAt = 1;
            Compare("fltInfo: first read fails", faulted, Filter.fltInfoBMP, codec.fltInfo, St.ERR_READ);
            // A record without a file: the query cannot read it and says so,
            // and the host notes the use of a handle it does not hold.
            Run noFile = InfoRun(null, 1);
            noFile.Misuse = true;
            Compare("fltInfo: record the filter refuses (no file)", noFile, Filter.fltInfoBMP, codec.fltInfo, St.ERR_READ);
        }

        static Run LoadRun(string path, int page, Func<IntPtr, int> tweak = null)
        {
            return new Run
            {
                Prepare = () =>
                {
                    IntPtr r;
                    if (Host.dibkit_PrepareLoad(Host.Utf8(path), page, 65536, out r) != St.SUCCESS) return IntPtr.Zero;
                    if (tweak != null && tweak(r) != St.SUCCESS) { Host.dibkit_ReleaseLoad(r); return IntPtr.Zero; }
                    return r;
                },
                Release = Host.dibkit_ReleaseLoad,
                Results = LoadResults,
            };
        }

        static Run LoadBitmapRun(string path, int width, int height, int bpp)
        {
            return new Run
            {
                Prepare = () =>
                {
                    IntPtr r;
                    return Host.dibkit_PrepareLoadBitmap(Host.Utf8(path), 1, 65536, width, height, bpp, out r) == St.SUCCESS
                        ? r : IntPtr.Zero;
                },
                Release = Host.dibkit_ReleaseLoad,
                Results = LoadResults,
            };
        }

        static void Load()
        {
            string bmp = WriteFixture("load8.bmp", Fixtures.Bmp8());
            var load = FromBytes<LoadSummary>(Compare("fltLoad: 8-bit bitmap", LoadRun(bmp, 1), Filter.fltLoadBMP,
                                                      codec.fltLoad, St.SUCCESS));
            const uint ROWCB_LAST = 8;
            Check("fltLoad: every row reached the bitmap",
                  load.RowsDelivered == 3 && load.LastRowIndex == 2 && (load.LastRowFlags & ROWCB_LAST) != 0 &&
                  load.Width == 4 && load.Height == 3 && load.BitsPerPixel == 8,
                  string.Format("{0} rows, last {1} flags {2}, {3} x {4} at {5} bits", load.RowsDelivered, load.LastRowIndex,
                                load.LastRowFlags, load.Width, load.Height, load.BitsPerPixel));
            // The name reaches the filter as UTF-16.
            string named = WriteFixture("bild-\u00e4\u00f6\u00df-\u6771.bmp", Fixtures.Bmp8());
            Compare("fltLoad: file name outside ASCII", LoadRun(named, 1), Filter.fltLoadBMP, codec.fltLoad, St.SUCCESS);
            Compare("fltLoad: text file", LoadBitmapRun(WriteFixture("load-note.txt", Fixtures.Text()), 4, 3, 8),
                    Filter.fltLoadBMP, codec.fltLoad, St.ERR_FORMAT);
            Compare("fltLoad: target of 2 bits per pixel", LoadBitmapRun(bmp, 4, 3, 2),
                    Filter.fltLoadBMP, codec.fltLoad, St.ERR_BPP);
            Compare("fltLoad: missing file", LoadBitmapRun(Path.Combine(dir, "absent.bmp"), 4, 3, 8),
                    Filter.fltLoadBMP, codec.fltLoad, St.ERR_OPEN);
            Compare("fltLoad: pixel data cut short", LoadRun(WriteFixture("cut8.bmp", Fixtures.Bmp8Cut()), 1),
                    Filter.fltLoadBMP, codec.fltLoad, St.ERR_READ);
            Compare("fltLoad: row sink answers -1000 at row 1",
                    LoadRun(bmp, 1, r => Host.dibkit_LoadFailAtRow(r, 1, -1000)),
                    Filter.fltLoadBMP, codec.fltLoad, -1000);
            Run faulted = LoadRun(bmp, 1);
            faulted.FaultKind = "row-callback";
            faulted.FaultAt = 2;
            faulted.FaultStatus = St.FAILURE;
            Compare("fltLoad: row callback fault 0 at the second row", faulted, Filter.fltLoadBMP, codec.fltLoad, St.FAILURE);
        }

        static Run SaveRun(string path, int sourceBits, int format, int bpp)
        {
            return new Run
            {
                Prepare = () =>
                {
                    IntPtr r;
                    return Host.dibkit_PrepareSave(Host.Utf8(path), 5, 3, sourceBits, format, bpp, 0, 0, out r) == St.SUCCESS
                        ? r : IntPtr.Zero;
                },
                Release = Host.dibkit_ReleaseSave,
                Results = SaveResults,
                Path = path,
            };
        }

        static void Save()
        {
            string outPath = Path.Combine(dir, "saved.bmp");
            // 5 x 3 at 8 bits: headers, 256 palette entries, 3 rows of 8 bytes.
            byte[] saved = Compare("fltSave: 8-bit bitmap", SaveRun(outPath, 8, St.FMT_BMP, 8), Filter.fltSaveBMP,
                                   codec.fltSave, St.SUCCESS);
            SaveSummary s8 = FromBytes<SaveSummary>(saved);
            byte[] file = File.Exists(outPath) ? File.ReadAllBytes(outPath) : new byte[0];
            Check("fltSave: the 8-bit file holds headers, palette and rows",
                  file.Length == 14 + 40 + 1024 + 24 && file[0] == 'B' && file[1] == 'M' && s8.Flags == 0,
                  file.Length + " bytes, flags 0x" + s8.Flags.ToString("X"));
            // 24 bits: the save asks for blue first and the rows are 16 bytes.
            SaveSummary s24 = FromBytes<SaveSummary>(Compare("fltSave: 24-bit bitmap", SaveRun(outPath, 24, St.FMT_BMP, 24),
                                                             Filter.fltSaveBMP, codec.fltSave, St.SUCCESS));
            file = File.Exists(outPath) ? File.ReadAllBytes(outPath) : new byte[0];
            Check("fltSave: the 24-bit file and SAVE_BGR", file.Length == 54 + 48 && s24.Flags == 0x1000,
                  file.Length + " bytes, flags 0x" + s24.Flags.ToString("X"));
            Run startFault = SaveRun(outPath, 24, St.FMT_BMP, 24);
            startFault.FaultKind = "start-rows";
            startFault.FaultAt = 1;
            Compare("fltSave: row conversion start answers -1000", startFault, Filter.fltSaveBMP, codec.fltSave, -1000);
            Compare("fltSave: raw format", SaveRun(outPath, 8, St.FMT_RAW, 8), Filter.fltSaveBMP, codec.fltSave,
                    St.ERR_UNSUPPORTED);
            Compare("fltSave: 2 bits per pixel", SaveRun(outPath, 8, St.FMT_BMP, 2), Filter.fltSaveBMP, codec.fltSave,
                    St.ERR_BPP);
            Compare("fltSave: folder that does not exist",
                    SaveRun(Path.Combine(dir, "no-such-folder", "out.bmp"), 24, St.FMT_BMP, 24),
                    Filter.fltSaveBMP, codec.fltSave, St.ERR_CREATE);
            Run faulted = SaveRun(outPath, 24, St.FMT_BMP, 24);
            faulted.FaultKind = "get-row";
            faulted.FaultAt = 2;
            Compare("fltSave: row conversion answers -1000", faulted, Filter.fltSaveBMP, codec.fltSave, -1000);
        }

        static Run DeleteRun(string path, byte[] contents, int page)
        {
            return new Run
            {
                Prepare = () => { IntPtr r; return Host.dibkit_PrepareDeletePage(Host.Utf8(path), page, out r) == St.SUCCESS ? r : IntPtr.Zero; },
                Release = Host.dibkit_ReleaseDeletePage,
                Results = r => new byte[0],
                Path = path,
                Restore = contents,
            };
        }

        static void DeletePage()
        {
            string ico = Path.Combine(dir, "two.ico");
            byte[] two = Fixtures.Icon(2);
            Compare("fltDeletePage: first of two images", DeleteRun(ico, two, 1), Filter.fltDeletePageBMP, codec.fltDeletePage,
                    St.SUCCESS);
            Compare("fltDeletePage: page 0", DeleteRun(ico, two, 0), Filter.fltDeletePageBMP, codec.fltDeletePage,
                    St.ERR_NO_PAGE);
            Compare("fltDeletePage: page 3 of 2", DeleteRun(ico, two, 3), Filter.fltDeletePageBMP, codec.fltDeletePage,
                    St.ERR_NO_PAGE);
            Compare("fltDeletePage: the only image", DeleteRun(Path.Combine(dir, "one.ico"), Fixtures.Icon(1), 1),
                    Filter.fltDeletePageBMP, codec.fltDeletePage, St.ERR_LAST_PAGE);
            var missing = DeleteRun(Path.Combine(dir, "absent.ico"), null, 1);
            Compare("fltDeletePage: missing file", missing, Filter.fltDeletePageBMP, codec.fltDeletePage,
                    St.ERR_CREATE);
        }

        static int Main()
        {
            dir = Path.Combine(Path.GetTempPath(), "dibkit-managed-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            try
            {
                codec = CodecFactory.Create("Bmp");
                ClassShape();
                Info();
                Load();
                Save();
                DeletePage();
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL unexpected exception: " + e);
            }
            finally
            {
                try { Directory.Delete(dir, true); } catch (IOException) { }
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }
    }
}
