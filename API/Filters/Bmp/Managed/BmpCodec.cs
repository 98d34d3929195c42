// The managed face of the bitmap filter. The framework creates it by name and
// calls it with the address of a dispatch record it owns; each method hands
// that address to the native entry point and returns its status. Nothing is
// caught or translated here: the native side decides everything, so a
// managed caller sees exactly what a native caller would. The one exception
// is a null record (IntPtr.Zero): the entry points would dereference it and
// take the whole runtime down, so the method answers FAILURE (0) without
// calling them.
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

[assembly: InternalsVisibleTo("Varnek.Codecs")]

namespace Varnek.Codecs.Bmp
{
    internal class BmpCodec : Varnek.Internal.DefaultCodec
    {
        public BmpCodec() : base()
        {
        }

        public override unsafe int fltInfo(IntPtr dispatch)
        {
            if (dispatch == IntPtr.Zero) return 0;  // FAILURE
            return fltInfoBMP(dispatch.ToPointer());
        }

        public override unsafe int fltLoad(IntPtr dispatch)
        {
            if (dispatch == IntPtr.Zero) return 0;  // FAILURE
            return fltLoadBMP(dispatch.ToPointer());
        }

        public override unsafe int fltSave(IntPtr dispatch)
        {
            if (dispatch == IntPtr.Zero) return 0;  // FAILURE
            return fltSaveBMP(dispatch.ToPointer());
        }

        public override unsafe int fltDeletePage(IntPtr dispatch)
        {
            if (dispatch == IntPtr.Zero) return 0;  // FAILURE
            return fltDeletePageBMP(dispatch.ToPointer());
        }

        // The filter library, found by the runtime's library search
        // (libdibkit_bmp.so on the library path). The name is spelled out in
        // each import, not kept in a constant, because a constant would be a
        // field of the class, and the class has none.
        [DllImport("dibkit_bmp", CallingConvention = CallingConvention.Cdecl)]
        private static extern unsafe int fltInfoBMP(void* dispatch);

        [DllImport("dibkit_bmp", CallingConvention = CallingConvention.Cdecl)]
        private static extern unsafe int fltLoadBMP(void* dispatch);

        [DllImport("dibkit_bmp", CallingConvention = CallingConvention.Cdecl)]
        private static extern unsafe int fltSaveBMP(void* dispatch);

        [DllImport("dibkit_bmp", CallingConvention = CallingConvention.Cdecl)]
        private static extern unsafe int fltDeletePageBMP(void* dispatch);
    }
}
