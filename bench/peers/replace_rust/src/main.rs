// SPDX-License-Identifier: MIT
// Rust's replaces for the replace benchmark (protocol in ../README.md):
// tempfile's NamedTempFile (written whole, or in pieces, then persisted) and
// std by hand (a file created exclusively, write_all, sync_all, rename).
use std::fs::{self, File, OpenOptions};
use std::io::{self, Write};
use std::os::unix::fs::OpenOptionsExt;
use std::path::Path;
use std::time::Instant;

struct Save<'a> {
    path: &'a Path,
    dir: &'a Path,
    data: &'a [u8],
    piece: usize,
    durable: bool,
}

fn sync_dir(dir: &Path) -> io::Result<()> {
    File::open(dir)?.sync_all()
}

fn tempfile(s: &Save) -> io::Result<()> {
    let mut f = tempfile::NamedTempFile::new_in(s.dir)?;
    for chunk in s.data.chunks(s.piece) {
        f.write_all(chunk)?;
    }
    if s.durable {
        f.as_file().sync_all()?;
    }
    f.persist(s.path).map_err(|e| e.error)?;
    if s.durable {
        sync_dir(s.dir)?;
    }
    Ok(())
}

fn by_hand(s: &Save) -> io::Result<()> {
    let mut tmp = s.path.as_os_str().to_owned();
    tmp.push(format!(".tmp{}", std::process::id()));
    let result = (|| {
        let mut f = OpenOptions::new()
            .write(true)
            .create_new(true)
            .mode(0o640)
            .open(&tmp)?;
        f.write_all(s.data)?;
        if s.durable {
            f.sync_all()?;
        }
        drop(f);
        fs::rename(&tmp, s.path)
    })();
    if result.is_err() {
        let _ = fs::remove_file(&tmp);
    }
    result?;
    if s.durable {
        sync_dir(s.dir)?;
    }
    Ok(())
}

type SaveFn = fn(&Save) -> io::Result<()>;

const METHODS: &[(&str, &str, &str, SaveFn)] = &[
    ("tempfile", "durable,atomic", "whole", tempfile),
    ("tempfile_pieces", "durable,atomic", "pieces", tempfile),
    ("rust_std", "durable,atomic", "whole", by_hand),
];

fn cpu_ns() -> i64 {
    let mut u: libc::rusage = unsafe { std::mem::zeroed() };
    unsafe { libc::getrusage(libc::RUSAGE_SELF, &mut u) };
    (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1_000_000_000
        + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() == 2 && args[1] == "--methods" {
        for (name, promises, kinds, _) in METHODS {
            println!("{} {} {}", name, promises, kinds);
        }
        return;
    }
    if args.len() != 7 {
        eprintln!("usage: replace_rust METHOD PROMISE PATH SIZE COUNT PIECE");
        std::process::exit(2);
    }
    let save = match METHODS.iter().find(|m| m.0 == args[1]) {
        Some(m) => m.3,
        None => std::process::exit(3),
    };
    let n: usize = args[4].parse().unwrap();
    let count: usize = args[5].parse().unwrap();
    let piece: usize = args[6].parse().unwrap();
    let data = vec![b'z'; n];
    let path = Path::new(&args[3]);
    let s = Save {
        path,
        dir: path.parent().unwrap(),
        data: &data,
        piece: if piece == 0 { n + 1 } else { piece },
        durable: args[2] == "durable",
    };
    save(&s).unwrap();
    let mark = std::env::var_os("ZV_BENCH_MARK").is_some();
    let mut times = Vec::with_capacity(count);
    let (cpu, wall) = (cpu_ns(), Instant::now());
    for _ in 0..count {
        if mark {
            unsafe { libc::close(-1) };
        }
        let t = Instant::now();
        save(&s).unwrap();
        times.push(t.elapsed().as_nanos());
        if mark {
            unsafe { libc::close(-1) };
        }
    }
    let (wall, cpu) = (wall.elapsed().as_nanos(), cpu_ns() - cpu);
    let mut out = String::new();
    for t in times {
        out.push_str(&format!("{}\n", t));
    }
    print!("{}total {} {}\n", out, wall, cpu);
}
