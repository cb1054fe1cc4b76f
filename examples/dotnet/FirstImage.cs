// From a plugged-in camera to a first image, in C#: find the cameras, take a picture with the
// first one, download it and save it, and save one live-view frame beside it.
//
//     mcs -r:UsbCam.dll FirstImage.cs && mono FirstImage.exe [FOLDER]       (Linux)
//     csc /r:UsbCam.dll FirstImage.cs && FirstImage.exe [FOLDER]            (Windows)
//
// With no camera at hand, USB_CAM_VIRTUAL_CAMERAS=2 serves two virtual ones.
using System;
using System.IO;
using UsbCam;

internal static class FirstImage
{
    private static int Main(string[] args)
    {
        string folder = args.Length > 0 ? args[0] : "first-image";
        try
        {
            using (var library = new Library())
            {
                var cameras = library.Scan();
                if (cameras.Count == 0)
                {
                    // The scan says why it left a camera out (no udev rule, no WinUSB driver, ...).
                    string why = Library.LastError;
                    Console.Error.WriteLine("no camera found" + (why.Length > 0 ? ": " + why : "") +
                                            " (usbcam doctor tells what to do)");
                    return 3;
                }
                var camera = cameras[0];
                Console.WriteLine("slot " + camera.Slot + ": " + camera.Model + " " + camera.Version +
                                  ", " + camera.ImageCount + " images");
                camera.Capture();
                var image = camera.Download();
                if (image == null)
                {
                    Console.Error.WriteLine("the camera sent no image");
                    return 1;
                }
                Directory.CreateDirectory(folder);
                string path = Path.Combine(folder, image.Item2);
                File.WriteAllBytes(path, image.Item1);
                File.WriteAllBytes(Path.Combine(folder, "liveview.bmp"), camera.LiveViewBmp());
                Console.WriteLine("saved " + image.Item1.Length + " bytes to " + path);
                return 0;
            }
        }
        catch (UsbCamException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
