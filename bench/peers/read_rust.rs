// SPDX-License-Identifier: MIT
// std::fs::read: usage read_rust PATH N [WARM]. Each time covers the load and
// the release of its block, as the benchmark's own loads do. WARM is loaded
// once first, untimed.
use std::time::Instant;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let n: usize = args[2].parse().unwrap();
    if let Some(warm) = args.get(3) {
        drop(std::fs::read(warm).unwrap());
    }
    for _ in 0..n {
        let t = Instant::now();
        let data = std::fs::read(&args[1]).unwrap();
        std::hint::black_box(&data);
        drop(data);
        let ns = t.elapsed().as_nanos();
        println!("{}", ns);
    }
}
