// The C runtime DLL's exponential and logarithm for the Windows program. MinGW-w64's static
// library (libmingwex) defines them with x87 code that takes 4 to 14 times as long as those
// of msvcrt.dll, which the import library offers only through its __imp_ pointers. OpenCV's
// layers call them once per value (a sigmoid is one expf a value: the SiLU of a YOLO-style
// network), so these definitions, which the link takes ahead of libmingwex's, hand each call
// to msvcrt.dll. No header declares them here: <cmath> would declare them again.
extern "C" {

extern float (*__imp_expf)(float);
extern double (*__imp_exp)(double);
extern float (*__imp_logf)(float);
extern double (*__imp_log)(double);

float expf(float x) { return __imp_expf(x); }
double exp(double x) { return __imp_exp(x); }
float logf(float x) { return __imp_logf(x); }
double log(double x) { return __imp_log(x); }

}  // extern "C"
