// Stand-in for the toolkit's managed codec framework: the base class every
// codec derives from. A codec overrides the operations it has; the others say
// that the operation is not supported, as the framework's own base does.
using System;

namespace Varnek.Internal
{
    // No fields: codecs are stateless and may be created and dropped freely.
    // -16 is ERR_UNSUPPORTED, the framework's answer for an operation a codec
    // lacks.
    public class DefaultCodec
    {
        public DefaultCodec()
        {
        }

        public virtual int fltInfo(IntPtr dispatch) { return -16; }

        public virtual int fltLoad(IntPtr dispatch) { return -16; }

        public virtual int fltSave(IntPtr dispatch) { return -16; }

        public virtual int fltDeletePage(IntPtr dispatch) { return -16; }
    }
}
