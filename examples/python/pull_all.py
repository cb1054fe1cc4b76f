#!/usr/bin/env python3
"""Pulls every image of every camera into a folder, one sub-folder per slot.

    pull_all.py [folder] [--virtual N]      (N virtual cameras instead of the USB bus)
"""
import argparse

import usb_cam

parser = argparse.ArgumentParser(description="Pull every image of every camera.")
parser.add_argument("folder", nargs="?", default="photos", help="where the images go")
parser.add_argument("--virtual", type=int, metavar="N", help="use N virtual cameras")
args = parser.parse_args()

with usb_cam.Library(virtual=args.virtual) as lib:
    cameras = lib.scan()
    print(f"{len(cameras)} cameras found")
    for cam in cameras:
        count = cam.image_count
        for n in range(1, count + 1):
            path = cam.download(f"{args.folder}/slot{cam.slot}")
            print(f"slot {cam.slot}: {n}/{count} {path}")
