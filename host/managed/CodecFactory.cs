// The part of the framework that makes codec objects: it loads a codec
// assembly by its name (found by the runtime's own assembly search, beside the
// application or on MONO_PATH) and creates the codec class in it. Codec
// classes are internal to their assemblies, so they are reached by reflection,
// never by a compile-time reference.
using System;
using System.Reflection;
using Varnek.Internal;

namespace Varnek.Codecs
{
    public static class CodecFactory
    {
        // "Bmp" names the assembly Varnek.Codecs.Bmp and its class
        // Varnek.Codecs.Bmp.BmpCodec.
        public static DefaultCodec Create(string codecName)
        {
            string assemblyName = "Varnek.Codecs." + codecName;
            return Create(assemblyName, assemblyName + "." + codecName + "Codec");
        }

        // Throws when the assembly or the class cannot be found, or when the
        // class is no codec: a framework that cannot make its codec has
        // nothing to call.
        public static DefaultCodec Create(string assemblyName, string typeName)
        {
            Assembly assembly = Assembly.Load(new AssemblyName(assemblyName));
            Type type = assembly.GetType(typeName, true);
            if (!typeof(DefaultCodec).IsAssignableFrom(type))
                throw new InvalidCastException(typeName + " does not derive from " + typeof(DefaultCodec).FullName);
            return (DefaultCodec)Activator.CreateInstance(type);
        }
    }
}
